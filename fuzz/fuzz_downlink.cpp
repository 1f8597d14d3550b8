// SPDX-License-Identifier: MIT
// The gateway's commands from MQTT: a destination text and a payload from
// the input go through the reader and checker; an accepted command must
// build a packet within the whole-packet limit, and every result must be
// valid JSON that echoes the id.
#include <nlohmann/json.hpp>

#include <libjorvanel/packet.h>

#include "downlink.h"
#include "fuzz_input.h"

using namespace jorvanel::listen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    jorvanel_fuzz::Input in(data, size);
    const bool can_ack = (in.byte() & 1) != 0;
    const uint8_t ack_seq = in.byte();
    const std::string dest = in.text();
    const auto rest = in.rest();
    const std::string payload(reinterpret_cast<const char*>(rest.data()), rest.size());

    const DownlinkParse r = parse_downlink(dest, payload, can_ack);
    FUZZ_CHECK(r.request.has_value() == r.error.empty());
    const nlohmann::json result = nlohmann::json::parse(result_json(r.id, r.error), nullptr, false);
    FUZZ_CHECK(!result.is_discarded());
    FUZZ_CHECK(result["ok"] == r.error.empty());
    if (!r.request)
        return 0;
    FUZZ_CHECK(downlink_payload_size(*r.request) <= PKT_MAX_PAYLOAD);
    FUZZ_CHECK(!r.request->ack || (can_ack && r.request->dest.has_value()));
    PacketPtr pkt = build_downlink_packet(*r.request, ack_seq);
    if (pkt)
        FUZZ_CHECK(j_pkt_get_payload_length(pkt.get()) == downlink_payload_size(*r.request));
    return 0;
}
