// SPDX-License-Identifier: MIT
/*
 * The C side of the Python store test.
 *   store_peer read DBID    prints every stored packet, one line each:
 *                           "TIME SRC SEQ TYPE:HEX ..."
 *   store_peer write DBID   adds two packets of node 1.1.1.1.0.0.0.9 at
 *                           times 500 (cnt 0.1) and 600 (hum 40)
 * Exit status 0, or 1 with a message on standard error.
 */
#include <libjorvanel/libjorvanel.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>

static int read_all(j_db* db) {
    j_query* q = j_db_query(db, 0, LONG_MAX);
    if (q == NULL) {
        fprintf(stderr, "store_peer: query failed\n");
        return 1;
    }
    time_t t = 0;
    j_packet* p;
    while ((p = j_db_fetch(q, &t)) != NULL) {
        char src[40];
        printf("%ld %s %u", (long)t, j_pkt_get_srcid_str(p, src, sizeof src), j_pkt_get_seq(p));
        for (j_acl_tuple* a = j_acl_first(p); a != NULL; a = j_acl_next(p, a)) {
            char type[4];
            uint8_t* data = NULL;
            ssize_t n = j_acl_get_data(a, &data);
            printf(" %s:", j_acl_get_type_str(a, type));
            for (ssize_t i = 0; i < n; ++i)
                printf("%02x", data[i]);
        }
        printf("\n");
        j_pkt_free(p);
    }
    j_db_finalize(q);
    return 0;
}

static int add(j_db* db, uint8_t seq, const char* type, const uint8_t* data, size_t len, time_t t) {
    j_packet* p = j_pkt_alloc();
    int ok = p != NULL && j_pkt_set_srcid_str(p, "1.1.1.1.0.0.0.9") >= 0 &&
             j_pkt_set_seq(p, seq) >= 0 && j_acl_add_str(p, type, data, len, 0) >= 0 &&
             j_db_add(db, p, t) == 0;
    if (p != NULL)
        j_pkt_free(p);
    return ok ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: store_peer read|write DBID\n");
        return 1;
    }
    j_db* db = j_db_open(argv[2]);
    if (db == NULL) {
        fprintf(stderr, "store_peer: cannot open %s\n", argv[2]);
        return 1;
    }
    int rc = 1;
    if (strcmp(argv[1], "read") == 0) {
        rc = read_all(db);
    } else if (strcmp(argv[1], "write") == 0) {
        const uint8_t cnt[2] = {0, 1};
        const uint8_t hum[1] = {40};
        rc = add(db, 1, "cnt", cnt, sizeof cnt, 500) || add(db, 2, "hum", hum, sizeof hum, 600);
    }
    j_db_close(db);
    return rc;
}
