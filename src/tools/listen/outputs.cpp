// SPDX-License-Identifier: MIT
// The table of output kinds: an -F text is matched against each kind's
// prefix here and nowhere else. A new kind is one line in KINDS and one
// source file with its factory.
#include <array>
#include <chrono>

#include "format.h"
#include "output.h"

namespace jorvanel::listen {
namespace {

using Factory = std::unique_ptr<Output> (*)(std::string_view spec, std::string_view arg,
                                            const OutputContext& ctx, std::string& error);

struct OutputKind {
    // The -F text is this prefix followed by the kind's argument; a prefix
    // ending in ':' takes an argument, one without takes none.
    std::string_view prefix;
    Factory make;
    std::string_view help;
};

constexpr std::array KINDS{
    OutputKind{"kv", make_kv_output, "kv                 one readable line per packet"},
    OutputKind{"json", make_json_output, "json               JSON Lines, one object per packet"},
    OutputKind{"store:", make_store_output,
               "store:DBID         add every packet to a store, e.g. store:sqlite:///var/lib/x.db"},
    OutputKind{"files:", make_files_output,
               "files:DIR          keep each transfer received as DIR/<src>-<UTC time>.bin"},
    OutputKind{"mqtt://", make_mqtt_output,
               "mqtt://[USER@]HOST[:PORT][/PREFIX]\n"
               "                     publish to PREFIX/up/<src> (default prefix jorvanel), take\n"
               "                     commands from PREFIX/down/<dest>; mqtts://… for TLS"},
    OutputKind{"mqtts://", make_mqtt_output, ""},
    OutputKind{"pcap:", make_pcap_output,
               "pcap:FILE          write every datagram received and sent to a pcap file\n"
               "                     for Wireshark/tshark (all of them: -f does not apply)"},
};

} // namespace

Millis steady_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

const std::string& Received::json() const {
    if (json_.empty())
        json_ = packet_json(pkt_.get(), when_, file_);
    return json_;
}

std::unique_ptr<Output> make_output(std::string_view spec, const OutputContext& ctx,
                                    std::string& error) {
    for (const OutputKind& kind : KINDS) {
        const bool takes_arg = kind.prefix.ends_with(':') || kind.prefix.ends_with("//");
        if (takes_arg ? spec.starts_with(kind.prefix) : spec == kind.prefix)
            return kind.make(spec, spec.substr(takes_arg ? kind.prefix.size() : spec.size()), ctx,
                             error);
    }
    error = "unknown output " + std::string(spec) + " (jorvanel_listen -h lists the outputs)";
    return nullptr;
}

std::string output_help() {
    std::string s;
    for (const OutputKind& kind : KINDS) {
        if (kind.help.empty())
            continue;
        s += "  -F ";
        s += kind.help;
        s += '\n';
    }
    return s;
}

} // namespace jorvanel::listen
