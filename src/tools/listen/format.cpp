// SPDX-License-Identifier: MIT
#include "format.h"

#include <cstdio>

#include <libjorvanel/util.h>

namespace jorvanel::listen {
namespace {

// j_util_location2WKT wants at least this much room.
constexpr std::size_t WKT_ROOM = 256;
// 44 numbers of up to three digits and their dots.
constexpr std::size_t LOCATION_TEXT_ROOM = PKT_LOCATION_LEN * 4 + 1;
// Three letters and a terminator.
constexpr std::size_t TYPE_TEXT_ROOM = 4;

// Views the tuple's bytes in place without copying, so the span is only good while the packet it
// points into lives.
std::span<const uint8_t> data_of(const j_acl_tuple* t) {
    return {t->acl_data, t->acl_len};
}

std::string type_of(const j_acl_tuple* t) {
    // The zeroed buffer keeps a terminator after up to three letters, so the returned string stops
    // at the type name.
    char buf[TYPE_TEXT_ROOM] = {};
    j_acl_get_type_str(t, buf);
    return buf;
}

std::string wkt_of(const j_packet* pkt) {
    char buf[WKT_ROOM] = {};
    // When the library cannot turn the location into WKT (a null result), the default text is
    // used, so every JSON and kv line still carries a wkt value.
    if (j_util_location2WKT(pkt->j_location, buf, sizeof buf) == nullptr)
        return JORVANEL_DEFAULT_WKT;
    return buf;
}

// A JSON string: quotes, backslashes and control characters escaped.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += digits[u >> 4];
            out += digits[u & 0x0f];
        } else {
            out += c;
        }
    }
    out += '"';
}

// Decides whether a kv line adds a quoted text copy of a tuple. It is true only for non-empty data
// whose bytes all lie in printable ASCII, 0x20 to 0x7e, so "AB\n" gives false.
bool printable(std::span<const uint8_t> data) {
    if (data.empty())
        return false;
    for (const uint8_t b : data)
        if (b < 0x20 || b > 0x7e)
            return false;
    return true;
}

} // namespace

std::string utc_time(timespec when) {
    std::tm tm{};
    gmtime_r(&when.tv_sec, &tm);
    char buf[80];
    // Only whole milliseconds are kept, with no rounding: a tv_nsec of 123999999 prints as ".123".
    const int millis = static_cast<int>((when.tv_nsec / 1000000) % 1000);
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return buf;
}

std::string hex_of(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    // The string is sized to two digits per byte and filled by index, so byte i lands at 2i and
    // 2i+1: 0xa7 becomes "a7".
    std::string s(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        s[2 * i] = digits[bytes[i] >> 4];
        s[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return s;
}

std::string node_id_text(const uint8_t id[PKT_ID_LEN]) {
    // Eight numbers of up to three digits and seven dots take 31 characters, so 32 holds the
    // longest id with its terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u.%u.%u.%u.%u", id[0], id[1], id[2], id[3], id[4],
                  id[5], id[6], id[7]);
    return buf;
}

std::string packet_json(const j_packet* pkt, timespec when, std::string_view file) {
    // Written by hand rather than through a JSON document: this runs for
    // every packet of every JSON and MQTT output. The texts are escaped as
    // JSON strings; numbers are plain.
    char location[LOCATION_TEXT_ROOM] = {};
    j_pkt_get_location_str(pkt, location, sizeof location);
    // Keys come in a fixed order, time to tuples, and "file" is added last only when a name is
    // given. The 512-byte reserve is only a starting size, and larger packets grow past it.
    std::string j;
    j.reserve(512);
    j += "{\"time\":";
    append_json_string(j, utc_time(when));
    j += ",\"src\":";
    append_json_string(j, node_id_text(pkt->j_src_id));
    j += ",\"seq\":";
    j += std::to_string(pkt->j_seq);
    j += ",\"version\":";
    j += std::to_string(pkt->j_version);
    j += ",\"location\":";
    append_json_string(j, location);
    j += ",\"wkt\":";
    append_json_string(j, wkt_of(pkt));
    j += ",\"tuples\":[";
    // A reassembled transfer is the only packet that may exceed one datagram.
    const bool fragmented = (pkt->j_flags & PKT_MAY_FRAG) != 0;
    bool first = true;
    for (const j_acl_tuple* t = j_acl_first(pkt); t != nullptr; t = j_acl_next(pkt, t)) {
        j += first ? "{\"type\":" : ",{\"type\":";
        first = false;
        append_json_string(j, type_of(t));
        j += ",\"hex\":\"";
        j += hex_of(data_of(t));
        // Every tuple of a packet flagged PKT_MAY_FRAG is marked, not just the first.
        j += fragmented ? "\",\"fragmented\":true}" : "\"}";
    }
    j += ']';
    if (!file.empty()) {
        j += ",\"file\":";
        append_json_string(j, file);
    }
    j += '}';
    return j;
}

std::string packet_kv(const j_packet* pkt, timespec when, std::string_view file) {
    std::string line = utc_time(when);
    line += " src=";
    line += node_id_text(pkt->j_src_id);
    line += " seq=";
    line += std::to_string(pkt->j_seq);
    line += " wkt=\"";
    line += wkt_of(pkt);
    line += '"';
    // A printable tuple appears twice under its type: first as hex, then as quoted text.
    for (const j_acl_tuple* t = j_acl_first(pkt); t != nullptr; t = j_acl_next(pkt, t)) {
        const std::string type = type_of(t);
        const auto data = data_of(t);
        line += ' ';
        line += type;
        line += '=';
        line += hex_of(data);
        if (printable(data)) {
            line += ' ';
            line += type;
            line += "=\"";
            for (const uint8_t b : data) {
                // Only quotes and backslashes need escaping here, because printable() has already
                // ruled out control bytes.
                if (b == '"' || b == '\\')
                    line += '\\';
                line += static_cast<char>(b);
            }
            line += '"';
        }
    }
    if (!file.empty()) {
        line += " file=\"";
        for (const char c : file) {
            if (c == '"' || c == '\\')
                line += '\\';
            line += c;
        }
        line += '"';
    }
    return line;
}

} // namespace jorvanel::listen
