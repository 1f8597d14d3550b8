// SPDX-License-Identifier: MIT
/*
 * store_receive: keeps the packets that arrive in a SQLite store, then reads
 * them back twice: every packet of the last minute, and those of them that
 * carry a "tmp" tuple (a filter chain built from text).
 *
 *   store_receive DATABASE-FILE [COUNT [PORT]]
 *
 * Waits for COUNT packets (default 3) on PORT (default 5556, where calls
 * go), at most ten seconds. Try it with the call tool (inside a private
 * network namespace):
 *   store_receive /tmp/packets.db 2 &
 *   jorvanel_calljorvanel -a tmp:21.5 -q; jorvanel_calljorvanel -a hum:55 -q
 */
#include <libjorvanel/libjorvanel.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Prints every packet a query gives and finalizes it; the count. */
static int print_query(const char* title, j_query* q) {
    int n = 0;
    j_packet* p;
    time_t when;
    printf("%s:\n", title);
    while ((p = j_db_fetch(q, &when)) != NULL) {
        char src[64];
        char type[4];
        j_acl_tuple* t;
        printf("  %ld %s", (long)when, j_pkt_get_srcid_str(p, src, sizeof src));
        for (t = j_acl_first(p); t != NULL; t = j_acl_next(p, t))
            printf(" %s", j_acl_get_type_str(t, type));
        printf("\n");
        j_pkt_free(p);
        ++n;
    }
    j_db_finalize(q);
    return n;
}

int main(int argc, char** argv) {
    char id[4200];
    int want, port, in, got = 0, chain, status = 1;
    time_t start = time(NULL);
    j_db* db;
    j_query* q;

    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: store_receive DATABASE-FILE [COUNT [PORT]]\n");
        return 2;
    }
    want = argc > 2 ? atoi(argv[2]) : 3;
    port = argc > 3 ? atoi(argv[3]) : 5556;
    snprintf(id, sizeof id, "sqlite://%s", argv[1]);
    db = j_db_open(id);
    if (db == NULL)
        return 1; /* the front-end has said why on standard error */
    in = j_socket_open(0, 0, port);
    if (in < 0) {
        fprintf(stderr, "store_receive: port %d: %s\n", port, j_util_strerr(errno));
        j_db_close(db);
        return 1;
    }
    j_socket_set_option(in, SOCKET_DUPFILTER, 1);
    j_socket_set_option(in, SOCKET_BLOCKING, 0);

    while (got < want && time(NULL) - start < 10) {
        j_packet* p;
        if (j_socket_select(in, 200) <= 0)
            continue;
        p = j_socket_recv(in, 0);
        if (p == NULL)
            continue;
        /* Each add is committed before it returns. */
        if (j_db_add(db, p, time(NULL)) == 0)
            ++got;
        j_pkt_free(p);
    }
    printf("kept %d packets\n", got);

    /* Time ranges are open at both ends: start < t < stop. */
    q = j_db_query(db, start - 60, time(NULL) + 1);
    if (q != NULL)
        print_query("everything", q);

    chain = j_filter_create("readings of temperature");
    if (chain > 0 && j_filter_add_str(chain, "ACL AND", "tmp") >= 0) {
        q = j_db_query_filtered(db, chain, start - 60, time(NULL) + 1);
        if (q != NULL) {
            print_query("with a tmp tuple", q);
            status = 0;
        }
    }
    j_filter_destroy(chain);
    j_socket_close(in);
    j_db_close(db);
    return status;
}
