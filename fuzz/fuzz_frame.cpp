// SPDX-License-Identifier: MIT
// Frame parsing and tuple rebuilding. The first byte chooses what the rest is:
//   0: a datagram as received, parsed as it stands;
//   1: a datagram whose last two bytes are replaced by the right CRC, so that
//      parsing gets past the CRC check and reaches the tuple walker;
//   2: a bare payload, rebuilt into tuples.
// A parsed frame serializes back to exactly the payload it came from, its
// copy has the same payload, and a frame with a good header and CRC is taken
// exactly when its payload rebuilds on its own. A rebuilt payload serializes
// back to the same bytes.
#include <libjorvanel/packet.h>
#include <libjorvanel/util.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_input.h"

namespace {

struct PacketFree {
    void operator()(j_packet* p) const { j_pkt_free(p); }
};
using Packet = std::unique_ptr<j_packet, PacketFree>;

// Frames of this length or less are refused before the CRC is looked at.
constexpr size_t MIN_FRAME_LEN = 59;

// The serialized tuple list of pkt, or nothing when it has none.
std::vector<uint8_t> payload_of(const j_packet* pkt) {
    std::vector<uint8_t> out(j_pkt_get_payload_length(pkt) + 1);
    size_t len = out.size();
    if (j_pkt_get_payload(pkt, out.data(), &len) == nullptr)
        return {};
    FUZZ_CHECK(len <= out.size());
    out.resize(len);
    return out;
}

// Rebuilds tuples from bytes into a fresh packet; true when they were taken,
// and then they serialize back to the same bytes.
bool rebuild(std::span<const uint8_t> bytes) {
    Packet pkt(j_pkt_alloc());
    if (!pkt)
        return false;
    if (j_pkt_set_payload(pkt.get(), bytes.data(), bytes.size()) < 0)
        return false;
    if (!bytes.empty()) {
        const std::vector<uint8_t> back = payload_of(pkt.get());
        FUZZ_CHECK(back.size() == bytes.size() &&
                   std::memcmp(back.data(), bytes.data(), back.size()) == 0);
    }
    return true;
}

void parse(std::span<const uint8_t> frame) {
    Packet pkt(j_pkt_alloc());
    if (!pkt)
        return;
    const bool taken = j_pkt_parse(pkt.get(), frame.data(), frame.size()) == 0;
    if (frame.size() >= MIN_FRAME_LEN && frame[0] == PKT_VERSION &&
        j_util_crc16_check(frame.data(), frame.size()) == 1) {
        const auto body =
            frame.subspan(PKT_HEADER_LEN, frame.size() - PKT_HEADER_LEN - PKT_CRC_LEN);
        FUZZ_CHECK(taken == rebuild(body));
    } else {
        FUZZ_CHECK(!taken);
    }
    if (!taken)
        return;
    const size_t payload = frame.size() - PKT_HEADER_LEN - PKT_CRC_LEN;
    const std::vector<uint8_t> out = payload_of(pkt.get());
    FUZZ_CHECK(out.size() == payload &&
               std::memcmp(out.data(), frame.data() + PKT_HEADER_LEN, payload) == 0);
    // A second frame is never parsed into a packet that holds one.
    FUZZ_CHECK(j_pkt_parse(pkt.get(), frame.data(), frame.size()) < 0);

    Packet copy(j_pkt_dup(pkt.get()));
    FUZZ_CHECK(copy != nullptr);
    FUZZ_CHECK(j_pkt_get_payload_length(copy.get()) == j_pkt_get_payload_length(pkt.get()));
    FUZZ_CHECK(payload_of(copy.get()) == out);
    j_describe_pkt(pkt.get());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const std::span<const uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        parse(rest);
        break;
    case 1: {
        std::vector<uint8_t> frame(rest.begin(), rest.end());
        if (frame.size() >= 3)
            FUZZ_CHECK(j_util_crc16_append(frame.data(), frame.size()) == 1);
        parse(frame);
        break;
    }
    default:
        rebuild(rest);
        break;
    }
    return 0;
}
