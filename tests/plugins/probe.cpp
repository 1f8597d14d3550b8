// SPDX-License-Identifier: MIT
// Test back-end "probe": reports every call on standard error so that the
// tests see exactly what the front-end forwards.
//   open:  "probe open [arg]"; fails (null) for the argument "fail"
//   query: null when start equals stop
//   fetch: a new packet with sequence number 77, time stamp 42
//   add:   returns the time stamp, so that any result can be passed through
#include <libjorvanel/packet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#define PROBE_API extern "C" __attribute__((visibility("default")))

PROBE_API void* j_dl_probe_db_open(const char* arg) {
    std::fprintf(stderr, "probe open [%s]\n", arg);
    if (std::strcmp(arg, "fail") == 0)
        return nullptr;
    return std::malloc(1);
}

PROBE_API void j_dl_probe_db_close(void* db) {
    std::fprintf(stderr, "probe close\n");
    std::free(db);
}

PROBE_API void* j_dl_probe_db_query(void*, time_t start, time_t stop) {
    std::fprintf(stderr, "probe query %lld %lld\n", static_cast<long long>(start),
                 static_cast<long long>(stop));
    return start == stop ? nullptr : std::malloc(1);
}

PROBE_API void* j_dl_probe_db_query_filtered(void*, int filter, time_t start, time_t stop) {
    std::fprintf(stderr, "probe query_filtered %d %lld %lld\n", filter,
                 static_cast<long long>(start), static_cast<long long>(stop));
    return start == stop ? nullptr : std::malloc(1);
}

PROBE_API void* j_dl_probe_db_fetch(void*, time_t* time) {
    std::fprintf(stderr, "probe fetch\n");
    if (time)
        *time = 42;
    j_packet* p = j_pkt_alloc();
    if (p)
        j_pkt_set_seq(p, 77);
    return p;
}

PROBE_API void j_dl_probe_db_finalize(void* query) {
    std::fprintf(stderr, "probe finalize\n");
    std::free(query);
}

PROBE_API int j_dl_probe_db_add(void*, void* pkt, time_t timestamp) {
    std::fprintf(stderr, "probe add %d %lld\n", j_pkt_get_seq(static_cast<j_packet*>(pkt)),
                 static_cast<long long>(timestamp));
    return static_cast<int>(timestamp);
}
