// SPDX-License-Identifier: MIT
// Packets and their ACL tuples: the in-memory record, its wire form and its
// printed form. The exported j_* functions at the bottom check arguments and
// are the only ones that set errno; the work is done by the helpers in
// namespace jorvanel, which report a failure as a negative errno code (or a
// null pointer where the only failure is a lack of memory).
#include "_packet.h"

#include "_acktypes.h"
#include "_common.h"
#include "_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <limits>
#include <memory>

#include <malloc.h>

#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

namespace jorvanel {

char _loc_str[PKT_LOC_STR_LEN];
char _id_str[PKT_ID_STR_LEN];

namespace {

// Bits that say the packet still is the frame it was parsed from.
constexpr int32_t PARSE_STATUS_FLAGS = PKT_CRC_OK | PKT_PARSED | PKT_CRC_ERROR;
// Bits that say the caller chose a header value the send path must keep.
constexpr int32_t CALLER_SET_FLAGS =
    PKT_HAS_VERSION | PKT_HAS_LOCATION | PKT_HAS_SRCID | PKT_HAS_SEQ;

// Node-ID text: eight values, or the short form of four behind 1.1.1.1.
constexpr int ID_SHORT_VALUES = 4;
constexpr uint8_t ID_SHORT_PREFIX_BYTE = 1;

// Buffers of the packet printer: the location shows at most 171 characters.
constexpr std::size_t DESCRIBE_ID_LEN = 32;
constexpr std::size_t DESCRIBE_LOC_LEN = 172;
constexpr std::size_t DESCRIBE_TYPE_LEN = 4; // three characters and a terminator
constexpr int TYPE_CODE_BYTES = 2;

// Control tuples whose contents the packet layer copies into the record.
constexpr std::size_t CAD_DATA_LEN = PKT_ID_LEN;
constexpr std::size_t CAC_DATA_LEN = 2; // ACLACKData byte, sequence number
// The one CAC first byte that asks for no answer: an acknowledgement of a
// single packet.
constexpr uint8_t CAC_ACK_OF_SINGLE = ACLACKData::make(true, CAC_TYPE_SINGLE).raw;

using TuplePtr = MallocPtr<j_acl_tuple>;

bool has_payload(const j_packet* pkt) {
    return (pkt->j_flags & PKT_HAS_PAYLOAD) != 0;
}

bool same_type(const uint8_t* a, const uint8_t* b) {
    return a[0] == b[0] && a[1] == b[1];
}

// The first tuple as j_acl_first sees it: without PKT_HAS_PAYLOAD or with an
// empty payload the list counts as absent. Sets no errno.
j_acl_tuple* first_tuple(const j_packet* pkt) {
    if (!has_payload(pkt) || pkt->j_payload_size == 0)
        return nullptr;
    return TAILQ_FIRST(&pkt->j_acl_list);
}

// Every received datagram becomes a packet and its tuples, which the caller
// releases soon after: a small cache of released blocks spares the
// allocator two calls per record. The blocks stay ordinary malloc blocks,
// so whatever the cache hands out may still be released with free(). Under
// the address sanitizer the cache holds nothing, so that a use after
// j_pkt_free is still reported there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool RECORD_CACHE = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool RECORD_CACHE = false;
#else
constexpr bool RECORD_CACHE = true;
#endif
#else
constexpr bool RECORD_CACHE = true;
#endif

// Tuples of up to this many data bytes (the readings of a typical packet)
// are made in blocks of one size, which the cache can reuse for any of them.
constexpr std::size_t TUPLE_BLOCK_DATA = 32;
constexpr std::size_t TUPLE_BLOCK = sizeof(j_acl_tuple) + TUPLE_BLOCK_DATA;
// Bounds of the cache: a receive loop holds a few packets at a time.
constexpr std::size_t CACHED_PACKETS = 32;
constexpr std::size_t CACHED_TUPLES = 128;

// Copies n bytes for the short data of a tuple without a call into the C
// library: two moves of a fixed size that overlap in the middle cover every
// length from that size to twice it. Longer data go to memcpy.
inline void copy_data(uint8_t* to, const uint8_t* from, std::size_t n) {
    const auto overlapping = [to, from, n]<std::size_t Size>() {
        std::array<uint8_t, Size> head;
        std::array<uint8_t, Size> tail;
        std::memcpy(head.data(), from, Size);
        std::memcpy(tail.data(), from + n - Size, Size);
        std::memcpy(to, head.data(), Size);
        std::memcpy(to + n - Size, tail.data(), Size);
    };
    if (n > 2 * 16)
        std::memcpy(to, from, n);
    else if (n >= 16)
        overlapping.template operator()<16>();
    else if (n >= 8)
        overlapping.template operator()<8>();
    else if (n >= 4)
        overlapping.template operator()<4>();
    else if (n != 0) {
        // One, two or three bytes: first, middle and last.
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

// A thread's released packet blocks and tuple blocks of TUPLE_BLOCK bytes,
// at most CACHED_PACKETS and CACHED_TUPLES of them. Each exported call
// reaches it once (a thread-local look-up is not free) and passes it on.
class RecordCache {
  public:
    constexpr RecordCache() = default;
    RecordCache(const RecordCache&) = delete;
    RecordCache& operator=(const RecordCache&) = delete;
    // A packet released after the thread's cache is gone (by a destructor
    // that runs later at exit) is simply freed.
    ~RecordCache() {
        clear();
        closed_ = true;
    }

    // A packet block, cached or new; null when out of memory.
    j_packet* take_packet() {
        if (packet_count_ > 0)
            return static_cast<j_packet*>(packets_[--packet_count_]);
        return static_cast<j_packet*>(std::malloc(sizeof(j_packet)));
    }

    // A block for a tuple of len data bytes: one of TUPLE_BLOCK bytes, cached
    // or new, for the short ones; the exact size for the others, and for all
    // of them when the cache is off, so that the address sanitizer sees a
    // read past a tuple's data. Null when out of memory.
    j_acl_tuple* take_tuple(std::size_t len) {
        if (RECORD_CACHE && len <= TUPLE_BLOCK_DATA) {
            if (tuple_count_ > 0)
                return static_cast<j_acl_tuple*>(tuples_[--tuple_count_]);
            return static_cast<j_acl_tuple*>(std::malloc(TUPLE_BLOCK));
        }
        if (len > std::numeric_limits<std::size_t>::max() - sizeof(j_acl_tuple))
            return nullptr;
        return static_cast<j_acl_tuple*>(std::malloc(sizeof(j_acl_tuple) + len));
    }

    // Takes a packet and its tuples back, the room left in the cache read
    // once and written back once rather than for every block. Every packet
    // block holds a whole record (it came from here or from the caller's
    // malloc of one), so its size needs no query. A tuple block is kept
    // only when it has TUPLE_BLOCK bytes: one that holds at least
    // TUPLE_BLOCK_DATA data bytes has them; a shorter tuple may be a block
    // the caller made itself for just its data, so its size is asked of the
    // allocator.
    void give_packet_and_tuples(j_packet* pkt) {
        j_acl_tuple* t = TAILQ_FIRST(&pkt->j_acl_list);
        if (!RECORD_CACHE || closed_) [[unlikely]] {
            while (t) {
                j_acl_tuple* next = TAILQ_NEXT(t, entries);
                std::free(t);
                t = next;
            }
            std::free(pkt);
            return;
        }
        std::size_t count = tuple_count_;
        while (t) {
            j_acl_tuple* next = TAILQ_NEXT(t, entries);
            if (count < CACHED_TUPLES &&
                (t->acl_len >= TUPLE_BLOCK_DATA || malloc_usable_size(t) >= TUPLE_BLOCK))
                tuples_[count++] = t;
            else
                std::free(t);
            t = next;
        }
        tuple_count_ = count;
        if (packet_count_ < CACHED_PACKETS)
            packets_[packet_count_++] = pkt;
        else
            std::free(pkt);
    }

    void clear() {
        while (packet_count_ > 0)
            std::free(packets_[--packet_count_]);
        while (tuple_count_ > 0)
            std::free(tuples_[--tuple_count_]);
    }

  private:
    std::size_t packet_count_ = 0;
    std::size_t tuple_count_ = 0;
    bool closed_ = false;
    std::array<void*, CACHED_PACKETS> packets_{};
    std::array<void*, CACHED_TUPLES> tuples_{};
};

// One cache per thread: packets and tuples used by one thread at a time may
// be made and released in several threads at once, as without the cache.
// A block released in another thread than the one that made it joins that
// thread's cache. A thread's cache is freed when the thread ends.
thread_local RecordCache record_cache;

// What a new packet holds, but for its empty list (which points into the
// record itself): copied as a whole, which compiles to a few wide moves where
// a memset of the record became a slow string instruction.
constexpr j_packet EMPTY_PACKET = [] {
    j_packet pkt{};
    pkt.j_flags = PKT_HAS_VERSION;
    pkt.j_version = PKT_VERSION;
    pkt.j_bgd_len = sizeof(struct sockaddr);
    return pkt;
}();

// An empty packet with the version set; null when out of memory.
j_packet* new_packet(RecordCache& cache) {
    j_packet* pkt = cache.take_packet();
    if (!pkt)
        return nullptr;
    std::memcpy(pkt, &EMPTY_PACKET, sizeof *pkt);
    TAILQ_INIT(&pkt->j_acl_list);
    return pkt;
}

void release_packet(j_packet* pkt, RecordCache& cache) {
    cache.give_packet_and_tuples(pkt);
}

// Writes a tuple's header and data into its block. Missing data bytes (null
// data) are zero so that nothing uninitialised is ever sent.
inline void fill_tuple(j_acl_tuple* acl, const uint8_t* type, const uint8_t* data,
                       std::size_t len) {
    acl->entries.tqe_next = nullptr;
    acl->entries.tqe_prev = nullptr;
    acl->acl_type[0] = type[0];
    acl->acl_type[1] = type[1];
    acl->acl_len = len;
    if (data)
        copy_data(acl->acl_data, data, len);
    else if (len != 0)
        std::memset(acl->acl_data, 0, len);
}

// One allocation for header and data; null when out of memory.
TuplePtr make_tuple(const uint8_t* type, const uint8_t* data, std::size_t len, RecordCache& cache) {
    TuplePtr acl(cache.take_tuple(len));
    if (acl)
        fill_tuple(acl.get(), type, data, len);
    return acl;
}

// Appends at the tail; the packet owns the tuple from here on.
void append_tuple(j_packet* pkt, j_acl_tuple* acl) {
    acl->entries.tqe_next = nullptr;
    TAILQ_INSERT_TAIL(&pkt->j_acl_list, acl, entries);
    ++pkt->j_acl_count;
}

// What the packet layer itself takes from a control tuple met while a tuple
// list is rebuilt. Only whole control tuples count: a CAD of another length
// than 8 and a CAC of fewer than 2 data bytes change nothing, so no byte
// beyond a tuple's data is ever read and a request without a sequence number
// is never answered. With `first`, the first CAD and CAC met are noted there
// too, whatever their length.
inline void note_control_tuple(j_packet* pkt, const j_acl_tuple* acl,
                               ControlTuples* first = nullptr) {
    if (same_type(acl->acl_type, ACL_TYPE_CAD)) {
        if (first != nullptr && first->cad == nullptr)
            first->cad = acl;
        if (acl->acl_len == CAD_DATA_LEN)
            std::memcpy(pkt->j_dest_id, acl->acl_data, CAD_DATA_LEN);
    } else if (same_type(acl->acl_type, ACL_TYPE_CAC)) {
        if (first != nullptr && first->cac == nullptr)
            first->cac = acl;
        if (acl->acl_len >= CAC_DATA_LEN) {
            pkt->j_ack_seq = acl->acl_data[1];
            if (acl->acl_data[0] != CAC_ACK_OF_SINGLE)
                pkt->j_flags |= PKT_WANTS_ACK;
        }
    }
}

// Attaches a tuple after the checks of j_acl_add_tuple. 0, or -EPROTO when
// the tuple may not join this packet.
int attach_tuple(j_packet* pkt, j_acl_tuple* acl, bool may_frag) {
    // A tuple that may be fragmented goes only into a packet without tuples
    // or into one already marked PKT_MAY_FRAG.
    if (may_frag && first_tuple(pkt) && !(pkt->j_flags & PKT_MAY_FRAG))
        return -EPROTO;
    if (!may_frag) {
        const std::size_t room_for_data = PKT_MAX_PAYLOAD - ACL_HEADER_LEN;
        if (pkt->j_payload_size > room_for_data ||
            acl->acl_len > room_for_data - pkt->j_payload_size)
            return -EPROTO;
    }
    pkt->j_flags &= ~PARSE_STATUS_FLAGS;
    if (may_frag)
        pkt->j_flags |= PKT_MAY_FRAG;
    pkt->j_payload_size += acl->acl_len + ACL_HEADER_LEN;
    append_tuple(pkt, acl);
    pkt->j_flags |= PKT_HAS_PAYLOAD;
    return 0;
}

// Rebuilds tuples from serialized bytes and appends them; the number of
// tuples, or -EINVAL for malformed bytes or a tuple that could not be
// allocated. The tuples made before the fault stay attached (the caller
// frees such a packet). With `first`, the first CAD and CAC among the new
// tuples are noted there.
int set_payload(j_packet* pkt, std::span<const uint8_t> bytes, RecordCache& cache,
                ControlTuples* first = nullptr) {
    // Every received datagram passes here: each tuple is made in one step
    // from the bytes, its block straight from the cache.
    const AclWalk walk = _acl_walk(bytes, [pkt, &cache, first](const AclView& view) {
        j_acl_tuple* acl = cache.take_tuple(view.data.size());
        if (!acl)
            return false;
        fill_tuple(acl, view.type.data(), view.data.data(), view.data.size());
        note_control_tuple(pkt, acl, first);
        append_tuple(pkt, acl);
        return true;
    });
    if (walk != AclWalk::complete)
        return -EINVAL;
    // Adding rather than assigning keeps j_payload_size equal to the
    // serialized size of the list when a packet with tuples is extended.
    pkt->j_payload_size += bytes.size();
    pkt->j_flags |= PKT_HAS_PAYLOAD;
    return static_cast<int>(pkt->j_acl_count);
}

// Dotted decimal text of bytes, bounded by len: each value is written while
// room remains, the formatter terminating a cut text inside len. With len 0
// nothing at all is written.
char* dotted_text(std::span<const uint8_t> bytes, char* buf, std::size_t len) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 1 < bytes.size() && count < len; ++i) {
        const int n = std::snprintf(buf + count, len - count, "%u.", unsigned{bytes[i]});
        if (n < 0)
            return buf;
        count += static_cast<std::size_t>(n);
    }
    if (count < len)
        std::snprintf(buf + count, len - count, "%u", unsigned{bytes.back()});
    return buf;
}

// A copy of org made tuple by tuple, so that every tuple is copied whatever
// its length (a serialized copy would be limited to 255 bytes per tuple).
// Null when out of memory.
j_packet* dup_packet(const j_packet* org) {
    RecordCache& cache = record_cache;
    PacketPtr copy(new_packet(cache));
    if (!copy)
        return nullptr;
    std::memcpy(copy->j_src_id, org->j_src_id, PKT_ID_LEN);
    std::memcpy(copy->j_location, org->j_location, PKT_LOCATION_LEN);
    copy->j_seq = org->j_seq;
    copy->j_flags = org->j_flags;
    copy->j_ack_seq = org->j_ack_seq;

    std::size_t size = 0;
    for (const j_acl_tuple* t = first_tuple(org); t; t = TAILQ_NEXT(t, entries)) {
        TuplePtr acl = make_tuple(t->acl_type, t->acl_data, t->acl_len, cache);
        if (!acl)
            return nullptr;
        note_control_tuple(copy.get(), acl.get());
        size += ACL_HEADER_LEN + acl->acl_len;
        append_tuple(copy.get(), acl.release());
    }
    copy->j_payload_size = size;
    copy->j_flags |= PKT_HAS_PAYLOAD;
    return copy.release();
}

void describe(const j_packet* pkt) {
    char id[DESCRIBE_ID_LEN];
    char loc[DESCRIBE_LOC_LEN];
    std::printf("ID:\t\t%s\n", j_pkt_get_srcid_str(pkt, id, sizeof id));
    std::printf("Location: %s\n", j_pkt_get_location_str(pkt, loc, sizeof loc));
    std::printf("Seq:\t\t%d\n", pkt->j_seq);
    std::printf("ACK-Seq:  %d\n", pkt->j_ack_seq);
    std::printf("Payload:  %zu Byte\n", pkt->j_payload_size);
    for (const j_acl_tuple* t = first_tuple(pkt); t; t = TAILQ_NEXT(t, entries)) {
        char type[DESCRIBE_TYPE_LEN];
        j_util_2to3(type, t->acl_type, TYPE_CODE_BYTES);
        std::printf("\t[%s (%3u,%3u) | %zu |", type, unsigned{t->acl_type[0]},
                    unsigned{t->acl_type[1]}, t->acl_len);
        for (std::size_t i = 0; i < t->acl_len; ++i)
            std::printf(" %u", unsigned{t->acl_data[i]});
        std::printf("]\n");
    }
    std::printf("\n");
}

} // namespace

namespace {

// The serializer, with what to do about a long tuple fixed when compiled:
// the send path inlines it into the frame builder.
template <LongTuple long_tuple> ssize_t serialize(const j_packet* pkt, std::span<uint8_t> out) {
    if (!pkt || pkt->j_payload_size == 0)
        return -EINVAL;
    const std::size_t need = pkt->j_payload_size;
    if (need > out.size())
        return -EAGAIN;
    if (!first_tuple(pkt))
        return -EPROTO;
    // `at` walks out.first(need); `left` bytes of it remain.
    uint8_t* at = out.data();
    std::size_t left = need;
    for (const j_acl_tuple* t = first_tuple(pkt); t; t = TAILQ_NEXT(t, entries)) {
        const std::size_t len = t->acl_len;
        if (long_tuple == LongTuple::refuse && len > ACL_MAX_WIRE_LEN)
            return -EPROTO;
        // The list must match j_payload_size; a record changed behind the
        // library's back is refused rather than written past its size.
        if (left < ACL_HEADER_LEN || len > left - ACL_HEADER_LEN)
            return -EPROTO;
        at[0] = t->acl_type[0];
        at[1] = t->acl_type[1];
        at[2] = static_cast<uint8_t>(len & 0xFF);
        copy_data(at + ACL_HEADER_LEN, t->acl_data, len);
        at += ACL_HEADER_LEN + len;
        left -= ACL_HEADER_LEN + len;
    }
    if (left != 0)
        return -EPROTO;
    return static_cast<ssize_t>(need);
}

} // namespace

ssize_t _pkt_serialize(const j_packet* pkt, std::span<uint8_t> out, LongTuple long_tuple) {
    return long_tuple == LongTuple::refuse ? serialize<LongTuple::refuse>(pkt, out)
                                           : serialize<LongTuple::low_byte>(pkt, out);
}

ssize_t _pkt_build_frame(const j_packet* pkt, std::span<uint8_t> out) {
    if (!pkt)
        return -EINVAL;
    const std::size_t payload = pkt->j_payload_size;
    if (out.size() < _pkt_frame_len(0) || payload > out.size() - _pkt_frame_len(0))
        return payload == 0 ? -EINVAL : -EAGAIN;
    const std::size_t frame_len = _pkt_frame_len(payload);
    const ssize_t n = serialize<LongTuple::refuse>(pkt, out.subspan(PKT_OFF_PAYLOAD, payload));
    if (n < 0)
        return n;
    out[PKT_OFF_VERSION] = pkt->j_version;
    std::memcpy(out.data() + PKT_OFF_LOCATION, pkt->j_location, PKT_LOCATION_LEN);
    std::memcpy(out.data() + PKT_OFF_SRCID, pkt->j_src_id, PKT_ID_LEN);
    out[PKT_OFF_SEQ] = pkt->j_seq;
    const std::size_t covered = frame_len - PKT_CRC_LEN;
    const uint16_t crc = _crc16_update(0, out.first(covered), crc16_form::fastest);
    out[covered] = static_cast<uint8_t>(crc >> 8);
    out[covered + 1] = static_cast<uint8_t>(crc);
    return static_cast<ssize_t>(frame_len);
}

int _pkt_parse(j_packet* pkt, std::span<const uint8_t> frame, ControlTuples* control) {
    if (frame.size() <= PKT_MIN_FRAME_EXCL)
        return -EINVAL;
    // A packet is parsed into only when empty.
    if (pkt->j_payload_size != 0 || !TAILQ_EMPTY(&pkt->j_acl_list))
        return -EINVAL;
    pkt->j_version = frame[PKT_OFF_VERSION];
    if (pkt->j_version != PKT_VERSION)
        return -EINVAL;
    std::memcpy(pkt->j_location, frame.data() + PKT_OFF_LOCATION, PKT_LOCATION_LEN);
    std::memcpy(pkt->j_src_id, frame.data() + PKT_OFF_SRCID, PKT_ID_LEN);
    pkt->j_seq = frame[PKT_OFF_SEQ];
    // A received packet sent on again gets the sending socket's values.
    pkt->j_flags &= ~CALLER_SET_FLAGS;
    pkt->j_flags |= PKT_PARSED;
    // The register over the whole frame, CRC included, is zero when the CRC
    // matches.
    if (_crc16_update(0, frame, crc16_form::fastest) != 0) {
        pkt->j_flags |= PKT_CRC_ERROR;
        return -EINVAL;
    }
    pkt->j_flags |= PKT_CRC_OK;
    const int rc = set_payload(
        pkt, frame.subspan(PKT_OFF_PAYLOAD, frame.size() - PKT_HEADER_LEN - PKT_CRC_LEN),
        record_cache, control);
    return rc < 0 ? rc : 0;
}

void _pkt_cache_clear() {
    record_cache.clear();
}

} // namespace jorvanel

using namespace jorvanel;

namespace {

// Sets errno for the caller of an exported function and gives its failure
// value; used only by the exported functions below.
int fail(int err) {
    errno = err;
    return -1;
}

template <typename T> T* fail_null(int err) {
    errno = err;
    return nullptr;
}

// The result for the caller: -1 with errno for a negative code, otherwise
// the value itself.
int position_or_fail(int rc) {
    return rc < 0 ? fail(-rc) : rc;
}

// The position of the first tuple of that type, or -ERR_TUPLE_NOT_FOUND.
int find_first(const j_packet* pkt, const uint8_t* type, j_acl_tuple** ret) {
    if (!has_payload(pkt))
        return -ERR_TUPLE_NOT_FOUND;
    int pos = 0;
    j_acl_tuple* t;
    TAILQ_FOREACH(t, &pkt->j_acl_list, entries) {
        if (same_type(t->acl_type, type)) {
            if (ret)
                *ret = t;
            return pos;
        }
        ++pos;
    }
    return -ERR_TUPLE_NOT_FOUND;
}

// How many tuples after needle the next one of its type is, or
// -ERR_TUPLE_NOT_FOUND.
int find_next(const j_acl_tuple* needle, j_acl_tuple** ret) {
    int distance = 1;
    for (j_acl_tuple* t = TAILQ_NEXT(needle, entries); t; t = TAILQ_NEXT(t, entries)) {
        if (same_type(t->acl_type, needle->acl_type)) {
            if (ret)
                *ret = t;
            return distance;
        }
        ++distance;
    }
    return -ERR_TUPLE_NOT_FOUND;
}

} // namespace

extern "C" {

/* Packet lifecycle and header fields. */

JORVANEL_API j_packet* j_pkt_alloc(void) {
    j_packet* pkt = new_packet(record_cache);
    if (!pkt)
        return fail_null<j_packet>(EACCES);
    return pkt;
}

JORVANEL_API int j_pkt_free(j_packet* pkt) {
    if (!pkt)
        return fail(EACCES);
    release_packet(pkt, record_cache);
    return 1;
}

JORVANEL_API uint8_t* j_pkt_get_location(j_packet* pkt) {
    if (!pkt)
        return fail_null<uint8_t>(EINVAL);
    return pkt->j_location;
}

JORVANEL_API uint8_t* j_pkt_get_srcid(j_packet* pkt) {
    if (!pkt)
        return fail_null<uint8_t>(EINVAL);
    return pkt->j_src_id;
}

JORVANEL_API uint8_t j_pkt_get_seq(const j_packet* pkt) {
    if (!pkt) {
        errno = EINVAL;
        return std::numeric_limits<uint8_t>::max();
    }
    return pkt->j_seq;
}

JORVANEL_API int j_pkt_get_ack(const j_packet* pkt) {
    if (!pkt)
        return fail(EINVAL);
    return (pkt->j_flags & PKT_ACKED) != 0 ? 1 : 0;
}

JORVANEL_API size_t j_pkt_get_payload_length(const j_packet* pkt) {
    if (!pkt) {
        errno = EINVAL;
        return std::numeric_limits<size_t>::max();
    }
    return pkt->j_payload_size;
}

JORVANEL_API int j_pkt_set_location(j_packet* pkt, const uint8_t* loc) {
    if (!pkt || !loc)
        return fail(EINVAL);
    std::memmove(pkt->j_location, loc, PKT_LOCATION_LEN);
    pkt->j_flags |= PKT_HAS_LOCATION;
    return 1;
}

JORVANEL_API int j_pkt_set_srcid(j_packet* pkt, const uint8_t* id) {
    if (!pkt || !id)
        return fail(EINVAL);
    std::memmove(pkt->j_src_id, id, PKT_ID_LEN);
    pkt->j_flags |= PKT_HAS_SRCID;
    return 0;
}

JORVANEL_API int j_pkt_set_seq(j_packet* pkt, uint8_t seq) {
    if (!pkt)
        return fail(EINVAL);
    pkt->j_seq = seq;
    pkt->j_flags |= PKT_HAS_SEQ;
    return 0;
}

JORVANEL_API int j_pkt_set_location_str(j_packet* pkt, const char* loc_str) {
    if (!pkt || !loc_str)
        return fail(EINVAL);
    uint8_t loc[PKT_LOCATION_LEN];
    if (j_util_decode_dot(loc, loc_str, PKT_LOCATION_LEN) != static_cast<int>(PKT_LOCATION_LEN))
        return fail(EINVAL);
    return j_pkt_set_location(pkt, loc);
}

JORVANEL_API int j_pkt_set_srcid_str(j_packet* pkt, const char* id_str) {
    if (!pkt || !id_str)
        return fail(EINVAL);
    uint8_t values[PKT_ID_LEN];
    uint8_t id[PKT_ID_LEN];
    const int n = j_util_decode_dot(values, id_str, PKT_ID_LEN);
    if (n == static_cast<int>(PKT_ID_LEN)) {
        std::memcpy(id, values, PKT_ID_LEN);
    } else if (n == ID_SHORT_VALUES) {
        std::memset(id, ID_SHORT_PREFIX_BYTE, PKT_ID_LEN - ID_SHORT_VALUES);
        std::memcpy(id + PKT_ID_LEN - ID_SHORT_VALUES, values, ID_SHORT_VALUES);
    } else {
        return fail(EINVAL);
    }
    return j_pkt_set_srcid(pkt, id);
}

JORVANEL_API char* j_pkt_get_location_str(const j_packet* pkt, char* buf, size_t len) {
    if (!pkt)
        return fail_null<char>(EINVAL);
    if (!buf) {
        buf = _loc_str;
        len = sizeof _loc_str;
    }
    return dotted_text(pkt->j_location, buf, len);
}

JORVANEL_API char* j_pkt_get_srcid_str(const j_packet* pkt, char* buf, size_t len) {
    if (!pkt)
        return fail_null<char>(EINVAL);
    if (!buf) {
        buf = _id_str;
        len = sizeof _id_str;
    }
    return dotted_text(pkt->j_src_id, buf, len);
}

/* Tuples. */

JORVANEL_API j_acl_tuple* j_acl_new(const uint8_t* type, const uint8_t* data, size_t len) {
    if (!type)
        return fail_null<j_acl_tuple>(EINVAL);
    TuplePtr acl = make_tuple(type, data, len, record_cache);
    if (!acl)
        return fail_null<j_acl_tuple>(ENOMEM);
    return acl.release();
}

JORVANEL_API j_acl_tuple* j_acl_new_str(const char* type_str, const uint8_t* data, size_t len) {
    if (!type_str)
        return fail_null<j_acl_tuple>(EINVAL);
    uint8_t type[2];
    j_util_str2acl(type_str, type);
    return j_acl_new(type, data, len);
}

JORVANEL_API int j_acl_add_tuple(j_packet* pkt, j_acl_tuple* acl, int may_frag) {
    if (!pkt || !acl)
        return fail(EINVAL);
    const int rc = attach_tuple(pkt, acl, may_frag != 0);
    return rc < 0 ? fail(-rc) : 0;
}

JORVANEL_API int j_acl_add(j_packet* pkt, const uint8_t* type, const uint8_t* data, size_t len,
                           int may_frag) {
    // Without a type, or when the tuple cannot be allocated, the attach step
    // has no tuple: EINVAL.
    if (!pkt || !type)
        return fail(EINVAL);
    TuplePtr acl = make_tuple(type, data, len, record_cache);
    if (!acl)
        return fail(EINVAL);
    const int rc = attach_tuple(pkt, acl.get(), may_frag != 0);
    if (rc < 0)
        return fail(-rc);
    acl.release();
    return 0;
}

JORVANEL_API int j_acl_add_str(j_packet* pkt, const char* type_str, const uint8_t* data, size_t len,
                               int may_frag) {
    if (!pkt || !type_str)
        return fail(EINVAL);
    uint8_t type[2];
    j_util_str2acl(type_str, type);
    return j_acl_add(pkt, type, data, len, may_frag);
}

JORVANEL_API j_acl_tuple* j_acl_first(const j_packet* pkt) {
    if (!pkt)
        return fail_null<j_acl_tuple>(EINVAL);
    j_acl_tuple* first = first_tuple(pkt);
    if (!first)
        return fail_null<j_acl_tuple>(EINVAL);
    return first;
}

JORVANEL_API j_acl_tuple* j_acl_next(const j_packet* pkt, const j_acl_tuple* needle) {
    if (!pkt || !needle || !has_payload(pkt))
        return fail_null<j_acl_tuple>(EINVAL);
    return TAILQ_NEXT(needle, entries);
}

JORVANEL_API int j_acl_findfirst(const j_packet* pkt, const uint8_t* type, j_acl_tuple** ret) {
    if (!pkt || !type)
        return fail(EINVAL);
    return position_or_fail(find_first(pkt, type, ret));
}

JORVANEL_API int j_acl_findfirst_str(const j_packet* pkt, const char* type_str, j_acl_tuple** ret) {
    if (!pkt || !type_str)
        return fail(EINVAL);
    uint8_t type[2];
    j_util_str2acl(type_str, type);
    return position_or_fail(find_first(pkt, type, ret));
}

JORVANEL_API int j_acl_findnext(const j_packet* pkt, const j_acl_tuple* needle, j_acl_tuple** ret) {
    if (!pkt || !needle)
        return fail(EINVAL);
    if (!has_payload(pkt))
        return fail(EBADF);
    return position_or_fail(find_next(needle, ret));
}

JORVANEL_API ssize_t j_acl_get_data(j_acl_tuple* acl, uint8_t** data) {
    if (!acl)
        return fail(EINVAL);
    if (data)
        *data = acl->acl_data;
    return static_cast<ssize_t>(acl->acl_len);
}

JORVANEL_API ssize_t j_acl_get_len(const j_acl_tuple* acl) {
    if (!acl)
        return fail(EINVAL);
    return static_cast<ssize_t>(acl->acl_len);
}

JORVANEL_API uint8_t* j_acl_get_type(j_acl_tuple* acl) {
    if (!acl)
        return fail_null<uint8_t>(EINVAL);
    return acl->acl_type;
}

JORVANEL_API char* j_acl_get_type_str(const j_acl_tuple* acl, char* buf) {
    if (!acl)
        return fail_null<char>(EINVAL);
    return j_util_acl2str(acl->acl_type, buf);
}

JORVANEL_API j_acl_tuple* j_acl_dup(const j_acl_tuple* acl) {
    if (!acl)
        return fail_null<j_acl_tuple>(EINVAL);
    TuplePtr copy = make_tuple(acl->acl_type, acl->acl_data, acl->acl_len, record_cache);
    if (!copy)
        return fail_null<j_acl_tuple>(ENOMEM);
    // The copy carries the source's link values although it is in no list;
    // attaching it overwrites them.
    copy->entries = acl->entries;
    return copy.release();
}

/* Wire form. */

JORVANEL_API uint8_t* j_pkt_get_payload(const j_packet* pkt, uint8_t* buf, size_t* buf_len) {
    if (!buf_len)
        return fail_null<uint8_t>(EINVAL);
    // A null buffer counts as no room, so the caller can ask for the length.
    const std::size_t room = buf ? *buf_len : 0;
    *buf_len = 0;
    const ssize_t n = _pkt_serialize(pkt, {buf, room}, LongTuple::low_byte);
    if (n < 0) {
        if (n == -EAGAIN)
            *buf_len = pkt->j_payload_size;
        return fail_null<uint8_t>(static_cast<int>(-n));
    }
    *buf_len = static_cast<std::size_t>(n);
    return buf;
}

JORVANEL_API int j_pkt_set_payload(j_packet* pkt, const uint8_t* data, size_t len) {
    if (!pkt || !data)
        return fail(EINVAL);
    return position_or_fail(set_payload(pkt, {data, len}, record_cache));
}

JORVANEL_API int j_pkt_parse(j_packet* pkt, const uint8_t* data, size_t len) {
    if (!pkt || !data)
        return fail(EINVAL);
    const int rc = _pkt_parse(pkt, {data, len});
    return rc < 0 ? fail(-rc) : 0;
}

JORVANEL_API j_packet* j_pkt_dup(const j_packet* org) {
    if (!org)
        return fail_null<j_packet>(EINVAL);
    j_packet* copy = dup_packet(org);
    if (!copy)
        return fail_null<j_packet>(ENOMEM);
    return copy;
}

/* Printed form. */

JORVANEL_API void j_describe_pkt(const j_packet* pkt) {
    if (!pkt) {
        errno = EINVAL;
        j_util_perror("j_describe_pkt: pkt invalid!");
        return;
    }
    describe(pkt);
}

} // extern "C"
