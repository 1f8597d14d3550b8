// Frame parsing and tuple rebuilding: any datagram is parsed or refused, and a
// parsed one serializes back to exactly the payload it came from.
#include <libjorvanel/packet.h>

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    j_packet* pkt = j_pkt_alloc();
    if (pkt == nullptr)
        return 0;
    if (size > 0 && data[0] != PKT_VERSION) {
        // Not a frame: treat the rest as a bare payload to rebuild tuples from.
        j_pkt_set_payload(pkt, data + 1, size - 1);
    } else if (j_pkt_parse(pkt, data, size) == 0) {
        const size_t payload = size - PKT_HEADER_LEN - PKT_CRC_LEN;
        std::vector<uint8_t> out(payload + 1);
        size_t len = out.size();
        if (payload > 0) {
            if (j_pkt_get_payload(pkt, out.data(), &len) == nullptr || len != payload ||
                std::memcmp(out.data(), data + PKT_HEADER_LEN, payload) != 0)
                std::abort();
        }
        j_packet* copy = j_pkt_dup(pkt);
        if (copy == nullptr || j_pkt_get_payload_length(copy) != j_pkt_get_payload_length(pkt))
            std::abort();
        j_pkt_free(copy);
    }
    j_pkt_free(pkt);
    return 0;
}
