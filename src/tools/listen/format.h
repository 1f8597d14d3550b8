// SPDX-License-Identifier: MIT
// The printed forms of a received packet: the JSON object shared by every
// output that writes JSON, and the readable key=value line.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include <libjorvanel/packet.h>

namespace jorvanel::listen {

// "2026-12-17T14:00:00.123Z": UTC with milliseconds.
std::string utc_time(timespec when);

// Lower-case hex, two digits per byte, no separator.
std::string hex_of(std::span<const uint8_t> bytes);

// Eight dotted numbers.
std::string node_id_text(const uint8_t id[PKT_ID_LEN]);

// {"time":…,"src":…,"seq":…,"version":…,"location":…,"wkt":…,"tuples":[…]};
// a tuple of a reassembled transfer carries "fragmented":true; "file" names
// the file the data were kept in, when there is one.
std::string packet_json(const j_packet* pkt, timespec when, std::string_view file = {});

// time src=… seq=… wkt="POINT(…)" type=hex [type="text"] … [file="…"]
std::string packet_kv(const j_packet* pkt, timespec when, std::string_view file = {});

} // namespace jorvanel::listen
