// SPDX-License-Identifier: MIT
// A second process for the SQLite tests (started with fork and exec):
//   test_db_sqlite_peer add FILE N T   adds N packets with sequence numbers
//                                      0..N-1 stamped T, T+1, ...
//   test_db_sqlite_peer add-crash ...  the same, then ends the process at
//                                      once, without closing the store
//   test_db_sqlite_peer count FILE     prints the number of stored packets
// Exit status 0 on success.
#include <libjorvanel/db.h>
#include <libjorvanel/packet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    std::string id = std::string("sqlite://") + argv[2];
    j_db* db = j_db_open(id.c_str());
    if (!db)
        return 3;
    int status = 0;
    bool crash = std::strcmp(argv[1], "add-crash") == 0;
    if ((crash || std::strcmp(argv[1], "add") == 0) && argc == 5) {
        int n = std::atoi(argv[3]);
        long long t = std::atoll(argv[4]);
        for (int i = 0; i < n && status == 0; ++i) {
            j_packet* p = j_pkt_alloc();
            uint8_t data[2] = {static_cast<uint8_t>(i), 0xee};
            j_acl_add_str(p, "abc", data, sizeof(data), 0);
            j_pkt_set_seq(p, static_cast<uint8_t>(i));
            if (j_db_add(db, p, static_cast<time_t>(t + i)) != 0)
                status = 4;
            j_pkt_free(p);
        }
        if (crash)
            _exit(status);
    } else if (std::strcmp(argv[1], "count") == 0) {
        j_query* q = j_db_query(db, static_cast<time_t>(-1), static_cast<time_t>(1) << 40);
        int n = 0;
        while (j_packet* p = j_db_fetch(q, nullptr)) {
            ++n;
            j_pkt_free(p);
        }
        j_db_finalize(q);
        std::printf("%d\n", n);
    } else {
        status = 2;
    }
    j_db_close(db);
    return status;
}
