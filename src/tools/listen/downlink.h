// SPDX-License-Identifier: MIT
// Commands for the devices, taken from MQTT: a payload on PREFIX/down/<dest>
// becomes a packet sent through the send socket, and a result object goes
// back on PREFIX/result/<dest>. Parsing, checking, building the packet and
// following an acknowledged command's tries are plain functions of their
// inputs (and of the time passed in); Downlink is the shell that sends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <libjorvanel/packet.h>

#include "output.h"

namespace jorvanel::listen {

using NodeId = std::array<uint8_t, PKT_ID_LEN>;

// Largest data of one tuple: its length is one byte on the wire.
constexpr std::size_t TUPLE_DATA_MAX = 255;
// Wire size of the control tuples the gateway adds: CAD (8-byte node ID)
// and CAC (two bytes), each after a 3-byte tuple header.
constexpr std::size_t CAD_TUPLE_SIZE = ACL_HEADER_LEN + PKT_ID_LEN;
constexpr std::size_t CAC_TUPLE_SIZE = ACL_HEADER_LEN + 2;

// A node ID as written in a topic: eight dotted numbers 0 to 255, or four
// standing for 1.1.1.1 followed by them. Nothing else (no blanks, signs,
// empty parts or leading text) is taken.
std::optional<NodeId> parse_node_id(std::string_view text);

struct DownlinkTuple {
    std::array<uint8_t, 2> type;
    std::vector<uint8_t> data;
};

struct DownlinkRequest {
    std::optional<NodeId> dest; // none: to everyone (topic level "all")
    std::vector<DownlinkTuple> tuples;
    bool ack = false;
};

// What a payload asks for, or why it is refused. `id` is the payload's "id"
// (null when it has none or cannot be read) and goes back in the result.
struct DownlinkParse {
    nlohmann::json id;
    std::optional<DownlinkRequest> request;
    std::string error;
};

// Reads and checks a command: `dest` is the last topic level, `payload`
// {"id":…,"tuples":[{"type":"abc","hex":"0102"}],"ack":false}. Refused: bad
// JSON, unknown or misspelt fields, a type that is not three letters of the
// type alphabet or a control type, odd or non-hex data, a tuple over 255
// bytes, a packet over the whole-packet limit, an acknowledged command to
// everyone or without the gateway's node ID (`can_ack`).
DownlinkParse parse_downlink(std::string_view dest, std::string_view payload, bool can_ack);

// Payload bytes of the packet a request becomes, control tuples included.
std::size_t downlink_payload_size(const DownlinkRequest& req);

// The packet: the request's tuples, then CAD when addressed, then CAC (a
// request numbered ack_seq) when acknowledged. Null when out of memory.
PacketPtr build_downlink_packet(const DownlinkRequest& req, uint8_t ack_seq);

// {"id":…,"ok":true} or {"id":…,"ok":false,"error":"…"}.
std::string result_json(const nlohmann::json& id, std::string_view error);

// Whoever publishes the results (the MQTT output that took the command).
class ResultSink {
  public:
    virtual ~ResultSink() = default;
    virtual void publish_result(const std::string& dest, const std::string& json) = 0;
};

// A finished command: where its result goes and what it says.
struct DownlinkDone {
    ResultSink* sink;
    std::string dest;
    std::string result;
};

// Acknowledged commands in flight. Each is sent, waited for up to `timeout`
// and sent again until answered or its tries are used up, all driven by
// the caller's loop with the time passed in, so the receive side never
// stops for it.
class AckTracker {
  public:
    using Send = std::function<bool(j_packet*)>;

    struct Pending {
        PacketPtr packet;
        NodeId dest{};
        uint8_t ack_seq = 0;
        nlohmann::json id;
        std::string dest_text;
        ResultSink* sink = nullptr;
        int tries_left = 0;
        int tries = 0;
        Millis deadline = 0;
    };

    // Sends the first try now (none when tries is 0: it fails at once).
    void start(Pending p, int tries, Millis timeout, Millis now, const Send& send,
               std::vector<DownlinkDone>& done);
    // True when the packet is the answer to a command in flight (which is
    // then finished); such packets are the gateway's own business.
    bool answer(const j_packet* pkt, std::vector<DownlinkDone>& done);
    // Sends the tries that are due and gives up on commands out of tries.
    void tick(Millis now, const Send& send, std::vector<DownlinkDone>& done);
    // Time until the next try is due; -1 with nothing in flight.
    int timeout_ms(Millis now) const;
    // Ends every command in flight with `why`.
    void cancel_all(std::string_view why, std::vector<DownlinkDone>& done);
    // Forgets every command whose result goes to that sink.
    void forget(const ResultSink* sink);
    std::size_t in_flight() const { return pending_.size(); }

  private:
    std::list<Pending> pending_;
    Millis timeout_ = 0;
};

// The shell around the pure parts: sends through the gateway's sockets.
class Downlink {
  public:
    // fd_out sends; can_ack: the gateway has a node ID of its own, so the
    // answers to acknowledged commands reach it.
    Downlink() = default;
    void attach(int fd_out, bool can_ack);

    // One command from MQTT; its result goes to `sink`, now or once the
    // acknowledged command is answered or given up.
    void command(std::string_view dest, std::string_view payload, ResultSink& sink);
    // A received packet: true when it answered a command (not to be shown).
    bool consume_answer(const j_packet* pkt);
    void tick(Millis now);
    int timeout_ms(Millis now) const { return tracker_.timeout_ms(now); }
    // At exit: commands still waiting get a result saying so.
    void cancel_all();
    void forget(const ResultSink* sink) { tracker_.forget(sink); }

  private:
    bool send(j_packet* pkt);
    void deliver(std::vector<DownlinkDone>& done);

    int fd_out_ = -1;
    bool can_ack_ = false;
    uint8_t next_ack_seq_ = 0;
    AckTracker tracker_;
};

} // namespace jorvanel::listen
