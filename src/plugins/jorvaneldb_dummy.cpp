// SPDX-License-Identifier: MIT
// In-memory back-end: one process-wide buffer of 100 packets that every store
// of this back-end shares. Fetching takes a packet out of the buffer, so the
// buffer is a bounded queue that readers drain.
//
// The plug-in is linked with -z nodelete: once loaded it stays in the
// process, so the buffer survives the close of every store (which unloads the
// plug-in) and is there again when a store is reopened.

#define JORVANELDB_BACKEND dummy
#include "_dl.h"

#include <libjorvanel/filter.h>
#include <libjorvanel/util.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int DUMMY_BUFFER_SIZE = 100;
// Serialized tuples of one packet, as a packet sent whole carries them.
constexpr std::size_t DUMMY_PAYLOAD_SIZE = PKT_MAX_PAYLOAD;
// The longest location text: 44 values of three digits and 43 dots. (An
// 88-byte field would cut longer texts short and lose the location.)
constexpr std::size_t DUMMY_LOCATION_TEXT_SIZE = 176;
constexpr std::size_t DUMMY_ID_TEXT_SIZE = 32;
constexpr int NO_FILTER = -1;

struct j_bufferedpacket {
    int seq;
    char location[DUMMY_LOCATION_TEXT_SIZE];
    char srcID[DUMMY_ID_TEXT_SIZE];
    uint8_t payload[DUMMY_PAYLOAD_SIZE];
    // Bytes of `payload` in use, so that fetch rebuilds exactly the stored
    // tuples.
    std::size_t payload_len;
    time_t timestamp;
};

j_bufferedpacket packetbuffer[DUMMY_BUFFER_SIZE];
int storedpackets = 0;

bool in_range(time_t t, time_t start, time_t stop) {
    return start < t && t < stop;
}

// A new packet with the source ID, sequence number, location and tuples of
// the entry.
j_packet* rebuild(const j_bufferedpacket& e) {
    j_packet* p = j_pkt_alloc();
    if (!p)
        return nullptr;
    if (j_pkt_set_srcid_str(p, e.srcID) < 0 || j_pkt_set_seq(p, e.seq & 0xff) < 0 ||
        j_pkt_set_location_str(p, e.location) < 0 ||
        j_pkt_set_payload(p, e.payload, e.payload_len) < 0) {
        j_pkt_free(p);
        return nullptr;
    }
    return p;
}

void remove_entry(int i) {
    std::memmove(&packetbuffer[i], &packetbuffer[i + 1],
                 sizeof(j_bufferedpacket) * static_cast<std::size_t>(storedpackets - i - 1));
    --storedpackets;
}

} // namespace

extern "C" {

void* j_dl_dummy_db_open(const char*) {
    return std::calloc(1, sizeof(j_dl_dummy_db));
}

void j_dl_dummy_db_close(void* db) {
    std::free(db);
}

int j_dl_dummy_db_add(void*, void* pkt, time_t timestamp) {
    auto* p = static_cast<const j_packet*>(pkt);
    if (storedpackets >= DUMMY_BUFFER_SIZE)
        return -1;
    j_bufferedpacket& e = packetbuffer[storedpackets];
    std::size_t len = DUMMY_PAYLOAD_SIZE;
    if (!j_pkt_get_payload(p, e.payload, &len)) {
        std::fprintf(stderr, "libjorvaneldb: Could not retrieve payload : %s\n",
                     j_util_strerr(errno));
        return -1;
    }
    e.payload_len = len;
    e.seq = j_pkt_get_seq(p);
    j_pkt_get_srcid_str(p, e.srcID, sizeof(e.srcID));
    j_pkt_get_location_str(p, e.location, sizeof(e.location));
    e.timestamp = timestamp;
    ++storedpackets;
    return 0;
}

void* j_dl_dummy_db_query_filtered(void*, int filter, time_t start, time_t stop) {
    auto* q = static_cast<j_dl_dummy_query*>(std::malloc(sizeof(j_dl_dummy_query)));
    if (!q) {
        std::fputs("libjorvaneldb: Out of memory\n", stderr);
        return nullptr;
    }
    q->start = start;
    q->stop = stop;
    q->filter = filter;
    return q;
}

void* j_dl_dummy_db_query(void* db, time_t start, time_t stop) {
    return j_dl_dummy_db_query_filtered(db, NO_FILTER, start, stop);
}

void* j_dl_dummy_db_fetch(void* query, time_t* time) {
    auto* q = static_cast<const j_dl_dummy_query*>(query);
    if (!q)
        return nullptr;
    int i = 0;
    while (i < storedpackets && !in_range(packetbuffer[i].timestamp, q->start, q->stop))
        ++i;
    if (i >= storedpackets)
        return nullptr;
    // A packet that cannot be rebuilt (out of memory) stays in the buffer.
    j_packet* p = rebuild(packetbuffer[i]);
    if (!p)
        return nullptr;
    if (time)
        *time = packetbuffer[i].timestamp;
    remove_entry(i);
    if (q->filter == NO_FILTER || j_filter_apply(q->filter, p) == 1)
        return p;
    j_pkt_free(p);
    return nullptr;
}

void j_dl_dummy_db_finalize(void* query) {
    std::free(query);
}

} // extern "C"
