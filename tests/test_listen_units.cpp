// SPDX-License-Identifier: MIT
// The gateway's pure parts: printed forms of a packet, commands from MQTT
// (reading, checking, building the packet, results) and the tries of an
// acknowledged command, driven by a fake clock.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <libjorvanel/packet.h>

#include "downlink.h"
#include "format.h"
#include "mqtt.h"

namespace {

using namespace jorvanel::listen;
using nlohmann::json;

// Lets googletest label each parameterised case by its name field instead of dumping the struct's
// bytes. The requires-clause limits it to types that have a member called name. Those are the case
// structs of this file, which are all found here by argument lookup.
template <class Row>
requires requires(const Row& r) {
    r.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

TEST(ListenFormat, TimeIsUtcWithMilliseconds) {
    // Judging by the expected texts, the nanoseconds are cut to milliseconds, not rounded.
    // 123456789 ns prints as .123, and 999999999 ns prints as .999 instead of carrying into the
    // next second.
    EXPECT_EQ(utc_time({1797516000, 123456789}), "2026-12-17T14:00:00.123Z");
    EXPECT_EQ(utc_time({0, 999999999}), "1970-01-01T00:00:00.999Z");
}

// A reassembled transfer: one tuple longer than a datagram, marked.
TEST(ListenFormat, ReassembledTransferIsOneMarkedTuple) {
    // The last argument 1 to j_acl_add_str makes the 300-byte tuple fragmentable. Without it, the
    // payload limit checked in test_packet.cpp would refuse the tuple.
    PacketPtr p(j_pkt_alloc());
    std::vector<uint8_t> data(300);
    // The cast wraps the index, so bytes 256 to 299 hold 0 to 43 again. The first four bytes are
    // 00 01 02 03, which the prefix check below relies on.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(j_acl_add_str(p.get(), "fil", data.data(), data.size(), 1), 0);
    const json j = json::parse(packet_json(p.get(), {0, 0}));
    ASSERT_EQ(j["tuples"].size(), 1u);
    EXPECT_EQ(j["tuples"][0]["type"], "fil");
    EXPECT_EQ(j["tuples"][0]["hex"], hex_of(data));
    EXPECT_EQ(j["tuples"][0]["fragmented"], true);
    // The hex is checked twice: whole against hex_of, and by a fixed prefix. The prefix catches a
    // hex_of that agrees with packet_json on a wrong byte order.
    EXPECT_EQ(j["tuples"][0]["hex"].get<std::string>().substr(0, 8), "00010203");
}

// The JSON is written by hand: every text must come back as it went in.
TEST(ListenFormat, JsonTextsAreEscaped) {
    PacketPtr p(j_pkt_alloc());
    j_acl_add_str(p.get(), "abc", nullptr, 0, 0);
    // The name holds a quote, a backslash, a newline and the control byte 0x01. Parsing the output
    // back with nlohmann and comparing it fails if any of them is written unescaped.
    const std::string file = "/d/a\"b\\c\n\x01.bin";
    const json j = json::parse(packet_json(p.get(), {0, 0}, file));
    EXPECT_EQ(j["file"], file);
    // The expected tuple has only type and hex, so a tuple added as not fragmentable carries no
    // "fragmented" key. Empty data gives an empty hex string.
    EXPECT_EQ(j["tuples"], json::parse(R"([{"type":"abc","hex":""}])"));
    EXPECT_EQ(j["version"], PKT_VERSION);
}

// The type given as "AbC" is printed as abc. Data that is all printable appears twice, once as hex
// and once quoted. Data with a 0x00 byte appears only as hex, and empty data as an empty value.
TEST(ListenFormat, KvQuotesOnlyPrintableData) {
    PacketPtr p(j_pkt_alloc());
    const uint8_t text[] = {'o', 'k'};
    const uint8_t mixed[] = {'o', 0x00};
    j_acl_add_str(p.get(), "AbC", text, sizeof text, 0);
    j_acl_add_str(p.get(), "xyz", mixed, sizeof mixed, 0);
    j_acl_add_str(p.get(), "emp", nullptr, 0, 0);
    const std::string line = packet_kv(p.get(), {0, 0});
    // Only the tail is compared, so the time and header fields at the front of the line do not
    // matter here.
    const std::string tail = " abc=6f6b abc=\"ok\" xyz=6f00 emp=";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
}

// name labels the case, text is the input, and ok says whether it must parse. id is the expected
// value and is only read when ok is true.
struct IdCase {
    const char* name;
    const char* text;
    bool ok;
    NodeId id;
};

class ListenNodeId : public testing::TestWithParam<IdCase> {};

TEST_P(ListenNodeId, ParsesOnlyDottedNodeIds) {
    // parse_node_id returns an empty optional on refusal, so has_value is compared with ok before
    // the value is looked at.
    const auto id = parse_node_id(GetParam().text);
    ASSERT_EQ(id.has_value(), GetParam().ok);
    if (id) {
        EXPECT_EQ(*id, GetParam().id);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ListenNodeId,
    testing::Values(
        IdCase{"eight", "1.2.3.4.5.6.7.255", true, {1, 2, 3, 4, 5, 6, 7, 255}},
        IdCase{"four_is_short_form", "9.8.7.6", true, {1, 1, 1, 1, 9, 8, 7, 6}},
        IdCase{"three", "1.2.3", false, {}}, IdCase{"nine", "1.2.3.4.5.6.7.8.9", false, {}},
        IdCase{"over_255", "1.2.3.256", false, {}}, IdCase{"empty_part", "1..3.4", false, {}},
        IdCase{"trailing_dot", "1.2.3.4.", false, {}}, IdCase{"blank", "1.2.3. 4", false, {}},
        IdCase{"sign", "+1.2.3.4", false, {}}, IdCase{"long_digits", "0001.2.3.4", false, {}},
        IdCase{"empty", "", false, {}}, IdCase{"all", "all", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// dest is the destination text and payload the MQTT message. can_ack says whether the gateway may
// send acknowledged commands. id is the id expected in the reply, null when it could not be read.
// error is a substring the reason must contain.
struct BadPayload {
    const char* name;
    const char* dest;
    const char* payload;
    bool can_ack;
    json id;
    const char* error;
};

class ListenBadDownlink : public testing::TestWithParam<BadPayload> {};

// A refused command sends nothing and says why, echoing the id it could read.
TEST_P(ListenBadDownlink, IsRefusedWithTheReason) {
    const BadPayload& c = GetParam();
    const DownlinkParse r = parse_downlink(c.dest, c.payload, c.can_ack);
    EXPECT_FALSE(r.request.has_value());
    // The reason is matched as a substring, so each case names only the words that set it apart.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_EQ(r.id, c.id);
    // The reply built from the refusal must parse as JSON, with ok false and the very same error
    // text.
    const json result = json::parse(result_json(r.id, r.error));
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], r.error);
}

// 256 data bytes as 512 hex digits: one byte more than a tuple may hold, giving "256 bytes, more
// than 255".
const std::string over_255 =
    R"({"id":5,"tuples":[{"type":"abc","hex":")" + std::string(2 * 256, 'a') + R"("}]})";
// 62 data bytes plus the 3-byte tuple header give 65, one over the 64-byte payload limit.
const std::string over_limit =
    R"({"id":6,"tuples":[{"type":"abc","hex":")" + std::string(2 * 62, '0') + R"("}]})";
// 61 data bytes + 3 header bytes fill the packet; the CAD of an addressed
// command does not fit any more.
const std::string full_plain =
    R"({"id":7,"tuples":[{"type":"abc","hex":")" + std::string(2 * 61, '0') + R"("}]})";

// The id is echoed whenever the payload is an object, even if a later field is bad. It may be a
// string, number or array. Tuples are counted from 1. An uppercase type is refused only if it is a
// control type such as CAD. The 75 in cad_does_not_fit is 64 plus 11 for the CAD tuple: 3 header
// bytes and 8 ID bytes.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ListenBadDownlink,
    testing::Values(
        BadPayload{"not_json", "all", "{\"id\":1,", true, nullptr, "payload is not JSON"},
        BadPayload{"not_an_object", "all", "[1,2]", true, nullptr, "not a JSON object"},
        BadPayload{"unknown_field", "all", R"({"id":"x","tuples":[],"acked":true})", true, "x",
                   "unknown field \"acked\""},
        BadPayload{"tuples_missing", "all", R"({"id":1})", true, 1, "\"tuples\" must be an array"},
        BadPayload{"tuple_not_object", "all", R"({"id":1,"tuples":[3]})", true, 1,
                   "tuple 1 must be"},
        BadPayload{"tuple_extra_key", "all", R"({"id":1,"tuples":[{"type":"abc","hex":"","x":1}]})",
                   true, 1, "tuple 1 must be"},
        BadPayload{"unknown_type_char", "all",
                   R"({"id":[1,2],"tuples":[{"type":"a!c","hex":"01"}]})", true, json{1, 2},
                   "unknown type \"a!c\""},
        BadPayload{"type_too_long", "all", R"({"id":1,"tuples":[{"type":"abcd","hex":"01"}]})",
                   true, 1, "unknown type"},
        BadPayload{"control_type", "all", R"({"id":1,"tuples":[{"type":"CAD","hex":"01"}]})", true,
                   1, "control type"},
        BadPayload{"odd_hex", "all", R"({"id":1,"tuples":[{"type":"abc","hex":"012"}]})", true, 1,
                   "even number of hex digits"},
        BadPayload{"not_hex", "all", R"({"id":1,"tuples":[{"type":"abc","hex":"0g"}]})", true, 1,
                   "even number of hex digits"},
        BadPayload{"tuple_over_255", "all", over_255.c_str(), true, 5, "256 bytes, more than 255"},
        BadPayload{"packet_over_limit", "all", over_limit.c_str(), true, 6,
                   "65 payload bytes is over the 64-byte limit"},
        BadPayload{"cad_does_not_fit", "1.2.3.4", full_plain.c_str(), true, 7, "75 payload bytes"},
        BadPayload{"ack_not_bool", "1.2.3.4", R"({"id":1,"tuples":[],"ack":1})", true, 1,
                   "\"ack\" must be true or false"},
        BadPayload{"ack_to_all", "all", R"({"id":1,"tuples":[],"ack":true})", true, 1,
                   "needs a node ID as destination"},
        BadPayload{"ack_without_node_id", "1.2.3.4", R"({"id":1,"tuples":[],"ack":true})", false, 1,
                   "start jorvanel_listen with -i"},
        BadPayload{"bad_destination", "1.2.3", R"({"id":1,"tuples":[]})", true, 1,
                   "destination 1.2.3 is neither"}),
    [](const auto& info) { return std::string(info.param.name); });

// With destination "all" no CAD is added, so 61 data bytes plus 3 header bytes are exactly 64.
// can_ack false does not matter without "ack".
TEST(ListenDownlink, FullPlainPacketFitsAndMissingIdIsNull) {
    const DownlinkParse r = parse_downlink("all", full_plain, false);
    ASSERT_TRUE(r.request) << r.error;
    EXPECT_EQ(downlink_payload_size(*r.request), 64u);
    // A payload without "id" is accepted. result_json then writes a null id, and with an empty
    // error it writes ok true and no error key.
    const DownlinkParse no_id = parse_downlink("all", R"({"tuples":[]})", false);
    ASSERT_TRUE(no_id.request);
    EXPECT_EQ(result_json(no_id.id, {}), R"({"id":null,"ok":true})");
}

// Walks the tuples from j_acl_first until j_acl_next returns null and collects their type texts.
// buf has four bytes for three letters and the terminator, and starts zeroed.
std::vector<std::string> types_of(const j_packet* p) {
    std::vector<std::string> out;
    for (const j_acl_tuple* t = j_acl_first(p); t != nullptr; t = j_acl_next(p, t)) {
        char buf[4] = {};
        j_acl_get_type_str(t, buf);
        out.emplace_back(buf);
    }
    return out;
}

TEST(ListenDownlink, BuildsPlainAddressedAndAcknowledgedPackets) {
    // %s is filled with false or true, giving the plain and the acknowledged form of one command.
    // The hex "0A0b" mixes cases on purpose.
    const char* payload = R"({"id":"a","tuples":[{"type":"ABC","hex":"0A0b"}],"ack":%s})";
    char buf[128];
    std::snprintf(buf, sizeof buf, payload, "false");
    const DownlinkParse plain = parse_downlink("all", buf, true);
    ASSERT_TRUE(plain.request) << plain.error;
    // The 9 passed here turns up as the second byte of the CAC tuple below; the plain packet has
    // no CAC.
    PacketPtr p = build_downlink_packet(*plain.request, 9);
    EXPECT_EQ(types_of(p.get()), (std::vector<std::string>{"abc"}));
    j_acl_tuple* t = j_acl_first(p.get());
    EXPECT_EQ(std::vector<uint8_t>(t->acl_data, t->acl_data + t->acl_len),
              (std::vector<uint8_t>{0x0a, 0x0b}));

    const DownlinkParse addressed = parse_downlink("1.2.3.4", buf, true);
    ASSERT_TRUE(addressed.request);
    p = build_downlink_packet(*addressed.request, 9);
    EXPECT_EQ(types_of(p.get()), (std::vector<std::string>{"abc", "cad"}));
    j_acl_tuple* cad = nullptr;
    ASSERT_GE(j_acl_findfirst_str(p.get(), "CAD", &cad), 0);
    EXPECT_EQ(std::vector<uint8_t>(cad->acl_data, cad->acl_data + 8),
              (std::vector<uint8_t>{1, 1, 1, 1, 1, 2, 3, 4}));

    // With ack true a CAC tuple follows the CAD. It holds 0x00, the byte an answer must not carry,
    // and then the sequence 9.
    std::snprintf(buf, sizeof buf, payload, "true");
    const DownlinkParse acked = parse_downlink("1.2.3.4", buf, true);
    ASSERT_TRUE(acked.request);
    p = build_downlink_packet(*acked.request, 9);
    EXPECT_EQ(types_of(p.get()), (std::vector<std::string>{"abc", "cad", "cac"}));
    j_acl_tuple* cac = nullptr;
    ASSERT_GE(j_acl_findfirst_str(p.get(), "CAC", &cac), 0);
    EXPECT_EQ(std::vector<uint8_t>(cac->acl_data, cac->acl_data + 2),
              (std::vector<uint8_t>{0x00, 9}));
}

// An acknowledged command, tried every 100 ms of a fake clock, with a sender
// that only counts.
class ListenAckTracker : public testing::Test, public ResultSink {
  protected:
    // The fixture is its own ResultSink: each published result is kept in results_ with its
    // destination.
    void publish_result(const std::string& dest, const std::string& result) override {
        results_.emplace_back(dest, result);
    }

    // Queues one command to node 1.1.1.1.0.0.0.7, with the sequence doubling as the id. The
    // tracker is started with 3 tries 100 ms apart. The first send happens inside start, so sent_
    // is 1 right after it.
    void start(uint8_t seq, Millis now) {
        AckTracker::Pending p;
        p.packet.reset(j_pkt_alloc());
        p.dest = {1, 1, 1, 1, 0, 0, 0, 7};
        p.ack_seq = seq;
        p.id = seq;
        p.dest_text = "0.0.0.7";
        p.sink = this;
        tracker_.start(std::move(p), 3, 100, now, send_, done_);
    }

    // An answer as the node sends it: ACM, CAC 01 seq, CAD.
    static PacketPtr answer(const NodeId& from, uint8_t cac0, uint8_t seq) {
        // Builds an answer with the given source ID, an empty ACM tuple and a two-byte CAC. Only
        // the first CAC byte 0x01 and a matching source and sequence make a match.
        PacketPtr a(j_pkt_alloc());
        j_pkt_set_srcid(a.get(), from.data());
        j_acl_add_str(a.get(), "ACM", nullptr, 0, 0);
        const uint8_t cac[2] = {cac0, seq};
        j_acl_add_str(a.get(), "CAC", cac, 2, 0);
        return a;
    }

    // Counts every send. Returning true reports each send as done, so only the clock decides when
    // a command ends.
    int sent_ = 0;
    AckTracker::Send send_ = [this](j_packet*) {
        ++sent_;
        return true;
    };
    AckTracker tracker_;
    // Collects the commands that finished, with their destination text and result JSON, as tick
    // and answer hand them out.
    std::vector<DownlinkDone> done_;
    std::vector<std::pair<std::string, std::string>> results_;
    // Equal to the destination set in start, so answers from node_ come from the node the commands
    // went to.
    const NodeId node_{1, 1, 1, 1, 0, 0, 0, 7};
};

// Worked trace: start at 1000 sends try 1 and the next is due in 100 ms. Nothing happens at 1099.
// Try 2 goes out at 1100 and try 3 at 1200. At 1300 no fourth try is sent; the command ends with
// an error result instead. timeout_ms then gives -1, meaning no deadline is pending.
TEST_F(ListenAckTracker, RetriesOnTimeAndGivesUpAfterTheLastTry) {
    start(4, 1000);
    EXPECT_EQ(sent_, 1);
    EXPECT_EQ(tracker_.timeout_ms(1000), 100);
    tracker_.tick(1099, send_, done_);
    EXPECT_EQ(sent_, 1);
    tracker_.tick(1100, send_, done_);
    EXPECT_EQ(sent_, 2);
    tracker_.tick(1200, send_, done_);
    EXPECT_EQ(sent_, 3);
    EXPECT_TRUE(done_.empty());
    tracker_.tick(1300, send_, done_);
    EXPECT_EQ(sent_, 3);
    ASSERT_EQ(done_.size(), 1u);
    EXPECT_EQ(done_[0].dest, "0.0.0.7");
    EXPECT_EQ(done_[0].result,
              R"({"id":4,"ok":false,"error":"no answer from 0.0.0.7 after 3 tries"})");
    EXPECT_EQ(tracker_.in_flight(), 0u);
    EXPECT_EQ(tracker_.timeout_ms(1300), -1);
}

// Two commands to the same node, sequences 4 and 5. An answer is refused if it comes from another
// node, carries 0x00 instead of 0x01, or carries an unknown sequence. Sequence 5 ends only its own
// command and leaves command 4 in flight.
TEST_F(ListenAckTracker, OnlyTheMatchingAnswerEndsACommand) {
    start(4, 1000);
    start(5, 1000);
    const NodeId stranger{1, 1, 1, 1, 0, 0, 0, 8};
    EXPECT_FALSE(tracker_.answer(answer(stranger, 0x01, 4).get(), done_));
    EXPECT_FALSE(tracker_.answer(answer(node_, 0x00, 4).get(), done_)); // a request, no answer
    EXPECT_FALSE(tracker_.answer(answer(node_, 0x01, 6).get(), done_)); // other sequence
    EXPECT_TRUE(done_.empty());
    EXPECT_TRUE(tracker_.answer(answer(node_, 0x01, 5).get(), done_));
    ASSERT_EQ(done_.size(), 1u);
    EXPECT_EQ(done_[0].result, R"({"id":5,"ok":true})");
    EXPECT_EQ(tracker_.in_flight(), 1u);
    // A late repeat of the same answer finds nothing.
    EXPECT_FALSE(tracker_.answer(answer(node_, 0x01, 5).get(), done_));
}

} // namespace

namespace {

using namespace jorvanel::listen;

// ok says whether the text must parse. The other fields are the expected parts and are only read
// on success.
struct UrlCase {
    const char* name;
    const char* text;
    bool ok;
    bool tls;
    const char* user;
    const char* host;
    uint16_t port;
    const char* prefix;
};

class ListenMqttUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(ListenMqttUrl, ReadsUserHostPortAndPrefix) {
    const UrlCase& c = GetParam();
    std::string error;
    // On refusal the optional is empty and error must explain why.
    const auto url = parse_mqtt_url(c.text, error);
    ASSERT_EQ(url.has_value(), c.ok) << error;
    if (!url) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->prefix, c.prefix);
}

// The default port is 1883, or 8883 for mqtts, and the prefix is "jorvanel" when the path is empty
// or just "/". Refused: a password, an empty user, port 0, 65536 or empty, no host, a "+" wildcard
// and an empty topic level.
INSTANTIATE_TEST_SUITE_P(
    Texts, ListenMqttUrl,
    testing::Values(
        UrlCase{"host_only", "mqtt://broker", true, false, "", "broker", 1883, "jorvanel"},
        UrlCase{"everything", "mqtt://ops@10.0.0.1:1884/site/a", true, false, "ops", "10.0.0.1",
                1884, "site/a"},
        UrlCase{"tls_default_port", "mqtts://b/", true, true, "", "b", 8883, "jorvanel"},
        UrlCase{"password_in_url", "mqtt://u:pw@b", false, false, "", "", 0, ""},
        UrlCase{"empty_user", "mqtt://@b", false, false, "", "", 0, ""},
        UrlCase{"port_zero", "mqtt://b:0", false, false, "", "", 0, ""},
        UrlCase{"port_too_big", "mqtt://b:65536", false, false, "", "", 0, ""},
        UrlCase{"port_empty", "mqtt://b:", false, false, "", "", 0, ""},
        UrlCase{"no_host", "mqtt://:1883", false, false, "", "", 0, ""},
        UrlCase{"wildcard_prefix", "mqtt://b/a/+", false, false, "", "", 0, ""},
        UrlCase{"empty_level", "mqtt://b/a//c", false, false, "", "", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Capacity 3. push returns true when it had to drop the oldest entry. Pushing 0, 1 and 2 drops
// nothing; 3 drops 0 and 4 drops 1, so dropped() is 2 and 2, 3, 4 remain in order.
TEST(ListenMqttQueue, FullQueueDropsTheOldestAndCountsIt) {
    MqttQueue q(3);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(q.push({"t", std::to_string(i), true}));
    EXPECT_TRUE(q.push({"t", "3", true}));
    EXPECT_TRUE(q.push({"t", "4", true}));
    EXPECT_EQ(q.dropped(), 2u);
    std::vector<std::string> left;
    for (; !q.empty(); q.pop())
        left.push_back(q.front().payload);
    EXPECT_EQ(left, (std::vector<std::string>{"2", "3", "4"}));
}

// Each next() doubles the wait from 1000 ms. 32000 would double to 64000, which the 60000 cap
// turns into 60000 from then on. reset() starts again at 1000.
TEST(ListenMqttBackoff, DoublesFromOneSecondToAMinuteAndResets) {
    Backoff b;
    std::vector<int64_t> waits;
    for (int i = 0; i < 9; ++i)
        waits.push_back(b.next());
    EXPECT_EQ(waits,
              (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
    b.reset();
    EXPECT_EQ(b.next(), 1000);
}

} // namespace
