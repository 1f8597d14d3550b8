// SPDX-License-Identifier: MIT
/* Built against an installed prefix: opens the in-memory store with the
 * default search list and checks that its plug-in was loaded from the
 * prefix's plug-in directory (argv[1]), stores one packet and reads it back.
 * Exit status 0 on success. */
#define _GNU_SOURCE
#include <libjorvanel/libjorvanel.h>

#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* libdir;
static int from_libdir;

static int find_plugin(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    const char* name = info->dlpi_name;
    const char* base = strrchr(name, '/');
    if (base && strcmp(base + 1, "libjorvaneldb_dummy.so") == 0 &&
        strncmp(name, libdir, strlen(libdir)) == 0 && base - name == (long)strlen(libdir))
        from_libdir = 1;
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    libdir = argv[1];
    if (getenv("LD_LIBRARY_PATH")) {
        fprintf(stderr, "LD_LIBRARY_PATH is set\n");
        return 3;
    }
    j_db* db = j_db_open("dummy://x");
    if (!db)
        return 4;
    dl_iterate_phdr(find_plugin, NULL);
    if (!from_libdir) {
        fprintf(stderr, "plug-in not loaded from %s\n", libdir);
        return 5;
    }
    j_packet* p = j_pkt_alloc();
    uint8_t data[1] = {42};
    j_acl_add_str(p, "abc", data, 1, 0);
    int added = j_db_add(db, p, 10);
    j_pkt_free(p);
    j_query* q = j_db_query(db, 0, 100);
    j_packet* back = j_db_fetch(q, NULL);
    j_db_finalize(q);
    j_db_close(db);
    if (added != 0 || !back)
        return 6;
    j_pkt_free(back);
    printf("dummy plug-in found in %s\n", libdir);
    return 0;
}
