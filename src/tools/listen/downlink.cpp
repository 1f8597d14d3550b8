// SPDX-License-Identifier: MIT
#include "downlink.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

namespace jorvanel::listen {
namespace {

using json = nlohmann::json;

// The gateway's CAC data is two bytes: this request code, then a sequence byte. An answer is
// matched only when its CAC data begins with CAC_ANSWER_SINGLE and carries the same sequence byte
// (see AckTracker::answer).
constexpr uint8_t CAC_REQUEST_SINGLE = 0x00;
constexpr uint8_t CAC_ANSWER_SINGLE = 0x01;
// 1.1.1.1 before the four numbers of a short node ID.
constexpr uint8_t SHORT_ID_PREFIX = 1;
// A four-number node ID fills the last four of the eight ID bytes, after four bytes of
// SHORT_ID_PREFIX.
constexpr std::size_t SHORT_ID_LEN = 4;
constexpr std::size_t TYPE_TEXT_LEN = 3;

// Dotted decimal numbers of 0 to 255, at most `max` of them; nothing on any
// other text.
std::optional<std::vector<uint8_t>> parse_dotted(std::string_view text, std::size_t max) {
    // Reads one number, then needs either the end of the text or a dot before the next one. For
    // example, "10.0.255" gives {10, 0, 255}. Empty text, "1..2", a trailing "1." and "256" all
    // give nothing, and so does a count above `max`, which is checked before each push.
    std::vector<uint8_t> out;
    std::size_t i = 0;
    while (true) {
        unsigned value = 0;
        std::size_t digits = 0;
        // The inner loop stops after four digits, so a long run of digits cannot overflow `value`.
        // A fourth digit is enough to refuse the number below.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255 || out.size() == max)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(value));
        if (i == text.size())
            return out;
        if (text[i] != '.')
            return std::nullopt;
        ++i;
    }
}

// Two hex digits per byte, in either case. For example, "0a1F" gives {0x0a, 0x1f}. Empty text
// gives zero bytes, which a tuple may carry. An odd length or any other character gives nothing.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = nibble(text[2 * i]);
        const int lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

// A type text the library prints back the same (in lower case): exactly
// three characters of the type alphabet.
std::optional<std::array<uint8_t, 2>> parse_type(std::string_view text) {
    // Lower-cases the text, encodes it with j_util_str2acl and decodes it again. Text that does
    // not come back byte for byte is refused, so only types the library can represent are taken.
    if (text.size() != TYPE_TEXT_LEN)
        return std::nullopt;
    char in[TYPE_TEXT_LEN + 1] = {};
    for (std::size_t i = 0; i < TYPE_TEXT_LEN; ++i) {
        // `in` is handed to the library as a C string, so an embedded NUL would cut it short. It
        // is refused here instead.
        if (text[i] == '\0')
            return std::nullopt;
        in[i] = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    }
    std::array<uint8_t, 2> code{};
    j_util_str2acl(in, code.data());
    char back[TYPE_TEXT_LEN + 1] = {};
    j_util_acl2str(code.data(), back);
    if (std::memcmp(in, back, TYPE_TEXT_LEN) != 0)
        return std::nullopt;
    return code;
}

// Compares the two-byte code with the encodings of cac, cad and acm, the tuples the gateway itself
// writes or reads in answers.
bool is_control_type(const std::array<uint8_t, 2>& code) {
    for (const char* control : {"cac", "cad", "acm"}) {
        uint8_t c[2];
        j_util_str2acl(control, c);
        if (code[0] == c[0] && code[1] == c[1])
            return true;
    }
    return false;
}

DownlinkParse refuse(json id, std::string why) {
    return DownlinkParse{std::move(id), std::nullopt, std::move(why)};
}

// Numbered from one for people: index 0 gives "tuple 1".
std::string tuple_name(std::size_t i) {
    return "tuple " + std::to_string(i + 1);
}

} // namespace

std::optional<NodeId> parse_node_id(std::string_view text) {
    const auto numbers = parse_dotted(text, PKT_ID_LEN);
    if (!numbers)
        return std::nullopt;
    NodeId id{};
    if (numbers->size() == PKT_ID_LEN) {
        std::copy(numbers->begin(), numbers->end(), id.begin());
        return id;
    }
    if (numbers->size() == SHORT_ID_LEN) {
        id.fill(SHORT_ID_PREFIX);
        std::copy(numbers->begin(), numbers->end(), id.begin() + SHORT_ID_LEN);
        return id;
    }
    return std::nullopt;
}

DownlinkParse parse_downlink(std::string_view dest, std::string_view payload, bool can_ack) {
    // Parsing without exceptions returns a discarded value on bad JSON instead of throwing.
    const json doc = json::parse(payload, nullptr, false);
    if (doc.is_discarded())
        return refuse(nullptr, "payload is not JSON");
    if (!doc.is_object())
        return refuse(nullptr, "payload is not a JSON object");
    // `id` is read before any other check so that every later refusal can carry it back to the
    // sender.
    const json id = doc.contains("id") ? doc["id"] : json(nullptr);
    for (const auto& [key, value] : doc.items())
        if (key != "id" && key != "tuples" && key != "ack")
            return refuse(id, "unknown field \"" + key + "\" (fields: id, tuples, ack)");

    DownlinkRequest req;
    if (dest != "all") {
        req.dest = parse_node_id(dest);
        if (!req.dest)
            return refuse(id, "destination " + std::string(dest) +
                                  " is neither \"all\" nor a node ID (8 or 4 dotted numbers)");
    }
    if (doc.contains("ack")) {
        if (!doc["ack"].is_boolean())
            return refuse(id, "\"ack\" must be true or false");
        req.ack = doc["ack"].get<bool>();
    }
    if (!doc.contains("tuples") || !doc["tuples"].is_array())
        return refuse(id, "\"tuples\" must be an array of {\"type\":…,\"hex\":…}");
    const json& tuples = doc["tuples"];
    for (std::size_t i = 0; i < tuples.size(); ++i) {
        const json& t = tuples[i];
        // The size check makes extra keys in a tuple an error, like unknown top-level fields.
        if (!t.is_object() || !t.contains("type") || !t.contains("hex") || t.size() != 2 ||
            !t["type"].is_string() || !t["hex"].is_string())
            return refuse(id, tuple_name(i) + " must be {\"type\":\"abc\",\"hex\":\"0102\"}");
        const std::string& type_text = t["type"].get_ref<const std::string&>();
        const auto type = parse_type(type_text);
        if (!type)
            return refuse(id, tuple_name(i) + ": unknown type \"" + type_text +
                                  "\" (three characters: letters, digits, - / @ or space)");
        // CAD and CAC come only from the request's destination and "ack" flag. A tuple of that
        // type in the payload would clash with the ones built below.
        if (is_control_type(*type))
            return refuse(id, tuple_name(i) + ": type " + type_text +
                                  " is a control type the gateway sets itself");
        const std::string& hex_text = t["hex"].get_ref<const std::string&>();
        auto data = parse_hex(hex_text);
        if (!data)
            return refuse(id, tuple_name(i) + ": \"hex\" must be an even number of hex digits");
        if (data->size() > TUPLE_DATA_MAX)
            return refuse(id, tuple_name(i) + " has " + std::to_string(data->size()) +
                                  " bytes, more than " + std::to_string(TUPLE_DATA_MAX));
        req.tuples.push_back(DownlinkTuple{*type, std::move(*data)});
    }
    // These checks come after the tuple loop, so an acknowledged broadcast with a bad tuple is
    // refused for the tuple.
    if (req.ack && !req.dest)
        return refuse(id, "an acknowledged command needs a node ID as destination, not \"all\"");
    if (req.ack && !can_ack)
        return refuse(id, "acknowledged commands need the gateway's node ID: start "
                          "jorvanel_listen with -i");
    // Worked example: one two-byte tuple, addressed and acknowledged, with the 3-byte header gives
    // (3+2) + (3+8) + (3+2) = 21 bytes.
    const std::size_t size = downlink_payload_size(req);
    if (size > PKT_MAX_PAYLOAD)
        return refuse(id, "packet of " + std::to_string(size) + " payload bytes is over the " +
                              std::to_string(PKT_MAX_PAYLOAD) + "-byte limit");
    return DownlinkParse{id, std::move(req), {}};
}

// Adds the same tuples that build_downlink_packet adds, so the limit checked in parse_downlink
// matches the packet that is later built.
std::size_t downlink_payload_size(const DownlinkRequest& req) {
    std::size_t size = 0;
    for (const DownlinkTuple& t : req.tuples)
        size += ACL_HEADER_LEN + t.data.size();
    if (req.dest)
        size += CAD_TUPLE_SIZE;
    if (req.ack)
        size += CAC_TUPLE_SIZE;
    return size;
}

// Gives null when the allocation or any tuple add fails, so the caller never sends a partly built
// packet.
PacketPtr build_downlink_packet(const DownlinkRequest& req, uint8_t ack_seq) {
    PacketPtr pkt(j_pkt_alloc());
    if (!pkt)
        return nullptr;
    for (const DownlinkTuple& t : req.tuples)
        if (j_acl_add(pkt.get(), t.type.data(), t.data.data(), t.data.size(), 0) < 0)
            return nullptr;
    if (req.dest && j_acl_add_str(pkt.get(), "CAD", req.dest->data(), PKT_ID_LEN, 0) < 0)
        return nullptr;
    const uint8_t cac[2] = {CAC_REQUEST_SINGLE, ack_seq};
    if (req.ack && j_acl_add_str(pkt.get(), "CAC", cac, sizeof cac, 0) < 0)
        return nullptr;
    return pkt;
}

// ordered_json keeps the keys in the order id, ok, error. An empty `error` means success and adds
// no error key.
std::string result_json(const nlohmann::json& id, std::string_view error) {
    nlohmann::ordered_json r = {{"id", id}, {"ok", error.empty()}};
    if (!error.empty())
        r["error"] = std::string(error);
    // Text from a payload may be invalid UTF-8; replace, never throw.
    return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- AckTracker -------------------------------------------------------------

void AckTracker::start(Pending p, int tries, Millis timeout, Millis now, const Send& send,
                       std::vector<DownlinkDone>& done) {
    // tick resends every command with timeout_, and each start overwrites it. The latest start's
    // timeout therefore governs every command in flight.
    timeout_ = timeout;
    p.tries = tries;
    // With no tries allowed, nothing is sent, and the command finishes at once with a failure.
    if (tries <= 0) {
        done.push_back({p.sink, p.dest_text, result_json(p.id, "no tries allowed")});
        return;
    }
    // Whatever send returns, this counts as the first try. For example, with tries 3, tries_left
    // becomes 2, so at most two resends follow.
    send(p.packet.get());
    p.tries_left = tries - 1;
    p.deadline = now + timeout;
    pending_.push_back(std::move(p));
}

// The packet must carry an ACM tuple and a two-byte CAC tuple whose first byte is the answer code.
// Only then are the source ID and sequence byte compared.
bool AckTracker::answer(const j_packet* pkt, std::vector<DownlinkDone>& done) {
    if (pending_.empty())
        return false;
    j_acl_tuple* acm = nullptr;
    j_acl_tuple* cac = nullptr;
    if (j_acl_findfirst_str(pkt, "ACM", &acm) < 0 || acm == nullptr)
        return false;
    if (j_acl_findfirst_str(pkt, "CAC", &cac) < 0 || cac == nullptr || cac->acl_len != 2 ||
        cac->acl_data[0] != CAC_ANSWER_SINGLE)
        return false;
    // Only the first command matching both the source node and the sequence byte is finished. A
    // duplicate answer later finds nothing and returns false.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (std::memcmp(pkt->j_src_id, it->dest.data(), PKT_ID_LEN) == 0 &&
            cac->acl_data[1] == it->ack_seq) {
            done.push_back({it->sink, it->dest_text, result_json(it->id, {})});
            pending_.erase(it);
            return true;
        }
    }
    return false;
}

// Example with tries 3 and timeout 500 starting at 0: sends happen at 0, at the first tick at or
// after 500, then at or after 1000. The command is given up at the first tick at or after 1500.
void AckTracker::tick(Millis now, const Send& send, std::vector<DownlinkDone>& done) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (now < it->deadline) {
            ++it;
            continue;
        }
        if (it->tries_left > 0) {
            send(it->packet.get());
            --it->tries_left;
            it->deadline = now + timeout_;
            ++it;
            continue;
        }
        done.push_back({it->sink, it->dest_text,
                        result_json(it->id, "no answer from " + it->dest_text + " after " +
                                                std::to_string(it->tries) + " tries")});
        // erase returns the next element, so the loop goes on without invalidating the iterator.
        it = pending_.erase(it);
    }
}

// Returns the earliest deadline among the commands in flight: 0 when it has already passed, -1
// when nothing is pending.
int AckTracker::timeout_ms(Millis now) const {
    Millis next = -1;
    for (const Pending& p : pending_)
        if (next < 0 || p.deadline < next)
            next = p.deadline;
    if (next < 0)
        return -1;
    return next <= now ? 0 : static_cast<int>(next - now);
}

void AckTracker::cancel_all(std::string_view why, std::vector<DownlinkDone>& done) {
    for (Pending& p : pending_)
        done.push_back({p.sink, p.dest_text, result_json(p.id, why)});
    pending_.clear();
}

// Unlike cancel_all, this drops commands without producing any result, so nothing is published to
// that sink afterwards.
void AckTracker::forget(const ResultSink* sink) {
    pending_.remove_if([sink](const Pending& p) { return p.sink == sink; });
}

// ---- Downlink ---------------------------------------------------------------

void Downlink::attach(int fd_out, bool can_ack) {
    fd_out_ = fd_out;
    can_ack_ = can_ack;
    // The sequence starts at a value from std::rand, rises by one per command and wraps at 256.
    next_ack_seq_ = static_cast<uint8_t>(std::rand());
}

// Only a positive return counts as sent; 0 or less is a failure.
bool Downlink::send(j_packet* pkt) {
    return j_socket_send(fd_out_, pkt) > 0;
}

// Results without a sink are dropped. The vector is cleared after the results are handed on.
void Downlink::deliver(std::vector<DownlinkDone>& done) {
    for (DownlinkDone& d : done)
        if (d.sink != nullptr)
            d.sink->publish_result(d.dest, d.result);
    done.clear();
}

// A refused or unbuildable command gets its result at once. A plain command gets its result once
// it is sent. An acknowledged one is handed to the tracker, and its result comes later from
// consume_answer, tick or cancel_all.
void Downlink::command(std::string_view dest, std::string_view payload, ResultSink& sink) {
    DownlinkParse parsed = parse_downlink(dest, payload, can_ack_);
    const std::string dest_text(dest);
    if (!parsed.request) {
        sink.publish_result(dest_text, result_json(parsed.id, parsed.error));
        return;
    }
    const DownlinkRequest& req = *parsed.request;
    // Every command that parses takes a sequence number, acknowledged or not.
    const uint8_t ack_seq = next_ack_seq_++;
    PacketPtr pkt = build_downlink_packet(req, ack_seq);
    if (!pkt) {
        sink.publish_result(dest_text, result_json(parsed.id, "out of memory"));
        return;
    }
    if (!req.ack) {
        // errno is read right after the failed send, before anything else could change it.
        if (send(pkt.get()))
            sink.publish_result(dest_text, result_json(parsed.id, {}));
        else
            sink.publish_result(dest_text, result_json(parsed.id, std::string("send failed: ") +
                                                                      std::strerror(errno)));
        return;
    }
    AckTracker::Pending p;
    p.packet = std::move(pkt);
    p.dest = *req.dest;
    p.ack_seq = ack_seq;
    p.id = parsed.id;
    p.dest_text = dest_text;
    p.sink = &sink;
    std::vector<DownlinkDone> done;
    // The number of tries and the timeout come from the send socket's settings, which are read
    // again for each command.
    const int retries = j_socket_get_retry(fd_out_);
    const uint32_t timeout = j_socket_get_timeout(fd_out_);
    tracker_.start(
        std::move(p), retries, timeout, steady_now(), [this](j_packet* pk) { return send(pk); },
        done);
    deliver(done);
}

// Results are delivered before returning, so the sink has published before the caller decides
// whether to show the packet.
bool Downlink::consume_answer(const j_packet* pkt) {
    std::vector<DownlinkDone> done;
    const bool mine = tracker_.answer(pkt, done);
    deliver(done);
    return mine;
}

void Downlink::tick(Millis now) {
    std::vector<DownlinkDone> done;
    tracker_.tick(
        now, [this](j_packet* pk) { return send(pk); }, done);
    deliver(done);
}

void Downlink::cancel_all() {
    std::vector<DownlinkDone> done;
    tracker_.cancel_all("the gateway stopped before an answer came", done);
    deliver(done);
}

} // namespace jorvanel::listen
