// SPDX-License-Identifier: MIT
// jorvanel_listen end to end, without a broker: the command line, the kv
// and json outputs, filters, answers with and without a node ID, signals.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>

#include "tools/listen_fixture.h"
#include "tools/net.h"
#include "tools/proc.h"

namespace {

using namespace jorvanel_test;

// Constrains the printer to row types with a name member; gtest picks it up by argument-dependent
// lookup.
template <class Row>
requires requires(const Row& r) {
    r.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

TEST(ListenCommandLine, HelpGoesToStandardOutput) {
    const RunResult r = run(listen_args({"-h"}));
    EXPECT_EQ(r.status, 0);
    // rfind with start 0 matches only at position 0, so the usage line must open the output.
    EXPECT_EQ(r.out.rfind("Usage: jorvanel_listen", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("-F OUTPUT"), std::string::npos);
}

// err is a piece of the expected message, searched for in standard error.
struct BadCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;
};

class ListenBadStart : public testing::TestWithParam<BadCase> {};

// Every way of failing to start ends with status 2 and a message that says
// what to change.
TEST_P(ListenBadStart, EndsWithStatusTwoAndSaysWhy) {
    use_single_interface();
    const RunResult r = run(listen_args(GetParam().args));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
    // A failed start writes nothing to standard output.
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ListenBadStart,
    testing::Values(
        BadCase{"unknown_option", {"-x"}, "unknown option -x"},
        BadCase{"missing_argument", {"-p"}, "needs an argument"},
        BadCase{"stray_argument", {"extra"}, "unexpected argument extra"},
        BadCase{"port_zero", {"-p", "0"}, "-p 0: a port is a number from 1 to 65535"},
        BadCase{"port_too_big", {"-o", "65536"}, "-o 65536: a port is a number from 1 to 65535"},
        BadCase{"port_not_a_number", {"-p", "12ab"}, "-p 12ab: a port"},
        BadCase{"bad_node_id", {"-i", "1.2.3"}, "-i 1.2.3 is not a node ID"},
        BadCase{"node_id_out_of_range", {"-i", "1.1.1.1.0.0.0.256"}, "is not a node ID"},
        BadCase{"filter_without_colon", {"-f", "ACL AND"}, "write KEYWORDS:ARGUMENT"},
        BadCase{"filter_bad_keywords", {"-f", "XYZ AND:abc"}, "not a filter"},
        BadCase{"unknown_output", {"-F", "csv:/tmp/x"}, "unknown output csv:/tmp/x"},
        BadCase{"kv_with_argument", {"-F", "kv:x"}, "unknown output kv:x"},
        BadCase{"store_cannot_open", {"-F", "store:nosuchbackend://x"}, "cannot open the store"},
        BadCase{"mqtt_password_in_url", {"-F", "mqtt://u:pw@127.0.0.1"}, "JORVANEL_MQTT_PASSWORD"},
        BadCase{"mqtt_bad_port", {"-F", "mqtt://127.0.0.1:0"}, "port must be a number"},
        BadCase{"mqtts_unreadable_cafile",
                {"-F", "mqtts://127.0.0.1", "--cafile", "/nonexistent/ca.pem"},
                "cannot use TLS with /nonexistent/ca.pem"},
        BadCase{"cafile_without_tls",
                {"-F", "mqtt://127.0.0.1", "--cafile", "/etc/hostname"},
                "--cafile is for mqtts://"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListenStart, PortInUseEndsWithStatusTwo) {
    use_single_interface();
    Fd holder = udp_bind(5555);
    // The library binds with SO_REUSEADDR, as does the holder: only an
    // exclusive holder makes binding fail.
    Fd exclusive(::socket(AF_INET, SOCK_DGRAM, 0));
    // sin_addr stays zero, any address, and the socket sets no SO_REUSEADDR, so the gateway's bind
    // to 5599 fails and it must end with status 2 naming that port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5599);
    ASSERT_EQ(::bind(exclusive.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const RunResult r = run(listen_args({"-p", "5599"}));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot bind the receive port 5599"), std::string::npos) << r.err;
}

TEST_F(ListenGateway, KvLineShowsTimeSourceSequenceLocationAndTuples) {
    start({"-F", "kv"});
    // The text tuple holds a quote and a backslash to check escaping in the quoted form.
    const uint8_t text[] = {'h', 'i', '"', '\\'};
    const uint8_t bin[] = {0x15, 0x05};
    send_tuples({{"msg", {text, text + sizeof text}}, {"tmp", {bin, bin + sizeof bin}}}, 42);
    ASSERT_TRUE(gw_->wait_out("\n", WAIT_MS)) << gw_->err();
    const std::string line = gw_->out();
    // 2026-12-17T14:00:00.123Z
    ASSERT_GE(line.size(), 25u);
    // The time is 24 characters: T at 10, the dot before milliseconds at 19, Z at 23, and the rest
    // starts at 24.
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line[19], '.');
    EXPECT_EQ(line[23], 'Z');
    // The text tuple appears twice, as hex 6869225c and as a quoted string with its quote and
    // backslash escaped; the binary tuple tmp appears only as hex, and a zero location prints as
    // POINT at 0 0.
    EXPECT_EQ(line.substr(24),
              " src=" + std::string(SENDER_ID) +
                  " seq=42 wkt=\"POINT(0.000000000 0.000000000)\" msg=6869225c msg=\"hi\\\"\\\\\" "
                  "tmp=1505\n");
}

TEST_F(ListenGateway, JsonObjectCarriesEveryField) {
    start({"-F", "json"});
    const uint8_t bin[] = {0x01, 0xab, 0xff};
    send_tuples({{"tmp", {bin, bin + sizeof bin}}, {"hum", {}}}, 7);
    ASSERT_TRUE(gw_->wait_out("\n", WAIT_MS)) << gw_->err();
    const auto j = nlohmann::json::parse(gw_->out());
    EXPECT_EQ(j["src"], SENDER_ID);
    EXPECT_EQ(j["seq"], 7);
    EXPECT_EQ(j["version"], PKT_VERSION);
    EXPECT_EQ(j["location"], "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0."
                             "0.0.0.0.0.0.0.0.0.0");
    EXPECT_EQ(j["wkt"], "POINT(0.000000000 0.000000000)");
    // The time string has the same 24-character form as in the kv line.
    EXPECT_EQ(j["time"].get<std::string>().size(), 24u);
    EXPECT_EQ(j["tuples"], nlohmann::json::parse(R"([{"type":"tmp","hex":"01abff"},)"
                                                 R"({"type":"hum","hex":""}])"));
    // Seven keys and no more; the empty tuple still appears, with an empty hex string.
    EXPECT_EQ(j.size(), 7u);
}

TEST_F(ListenGateway, SeveralFiltersAreCombinedWithOr) {
    start({"-F", "kv", "-f", "ACL AND:tmp", "-f", "ACL AND:hum"});
    const uint8_t one[] = {1};
    send_tuples({{"abc", {one, one + 1}}}, 1);
    send_tuples({{"tmp", {one, one + 1}}}, 2);
    send_tuples({{"hum", {one, one + 1}}}, 3);
    send_tuples({{"xyz", {one, one + 1}}}, 4);
    // Only seq 2 and 3 pass, so two lines are awaited; SIGUSR1 makes the gateway print its
    // counters to standard error, and waiting for the end of that dump keeps the checks from
    // reading it half written.
    ASSERT_TRUE(gw_->wait_out("\n", WAIT_MS, 2)) << gw_->err();
    gw_->signal(SIGUSR1);
    ASSERT_TRUE(gw_->wait_err("dropped 0\n", WAIT_MS)) << gw_->err();
    EXPECT_EQ(count_of(gw_->out(), "\n"), 2);
    EXPECT_NE(gw_->out().find("seq=2 "), std::string::npos);
    EXPECT_NE(gw_->out().find("seq=3 "), std::string::npos);
    // All four packets count as received, and the two matching neither filter as filtered out.
    EXPECT_NE(gw_->err().find("received 4, filtered out 2\n"), std::string::npos);
    EXPECT_NE(gw_->err().find("output kv: written 2, failed 0, dropped 0\n"), std::string::npos);
}

// Without -i the gateway only watches: a request addressed to another node
// and one without destination are shown, nothing goes out on the send port.
TEST_F(ListenGateway, PassiveModeShowsEverythingAndSendsNothing) {
    // watch catches anything sent to port 5556 during the test.
    Fd watch = udp_bind(5556);
    start({"-F", "kv"});
    const uint8_t one[] = {1};
    j_packet* p = packet_of({{"abc", {one, one + 1}}}, 1);
    const uint8_t other[8] = {1, 1, 1, 1, 0, 0, 0, 9};
    // Acknowledged: the sender tries ack_retry times; with 2 tries the
    // sender gives up without an answer.
    j_socket_set_retry(out_, 2, 100);
    // -1 shows no answer came after both tries.
    EXPECT_EQ(j_socket_send_acked(out_, in_, p, other), -1);
    j_pkt_free(p);
    send_tuples({{"tmp", {one, one + 1}}}, 5);
    // The later packet shows the gateway kept running; the unanswered request may be shown once
    // per try, hence at least one abc line.
    ASSERT_TRUE(gw_->wait_out("tmp=01", WAIT_MS)) << gw_->out();
    EXPECT_GE(count_of(gw_->out(), "abc=01"), 1);
    EXPECT_FALSE(udp_recv(watch.get(), 1000).has_value());
}

// With -i the gateway is a node: requests addressed to it are answered.
TEST_F(ListenGateway, NodeIdAnswersAcknowledgedRequests) {
    start({"-F", "kv", "-i", GATEWAY_ID});
    const uint8_t one[] = {1};
    j_packet* p = packet_of({{"abc", {one, one + 1}}}, 1);
    // 1 means the gateway's answer reached the sender.
    EXPECT_EQ(j_socket_send_acked(out_, in_, p, GATEWAY_ID_BYTES), 1);
    j_pkt_free(p);
    EXPECT_TRUE(gw_->wait_out("abc=01", WAIT_MS)) << gw_->out();
}

// A store and JSON Lines at once: each gets every packet, in order, and the
// store is complete once the gateway has ended.
TEST_F(ListenGateway, StoreAndJsonTakeEveryPacket) {
    char dir[] = "/tmp/jorvanel_listen_store_XXXXXX";
    // mkdtemp replaces the X's with a unique name, so runs do not share a store.
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string csv = std::string(dir) + "/packets.csv";
    start({"-F", "store:csv://" + csv, "-F", "json"});
    constexpr int COUNT = 20;
    for (int i = 0; i < COUNT; ++i) {
        const uint8_t n[] = {static_cast<uint8_t>(i)};
        send_tuples({{"cnt", {n, n + 1}}}, i);
    }
    ASSERT_TRUE(gw_->wait_out("\n", WAIT_MS, COUNT)) << gw_->err();
    // SIGTERM and exit status 0 ensure the store has been completed before the CSV is read.
    gw_->signal(SIGTERM);
    ASSERT_EQ(gw_->wait_exit(WAIT_MS), 0) << gw_->err();
    std::istringstream lines(gw_->out());
    std::string line;
    for (int i = 0; i < COUNT; ++i) {
        ASSERT_TRUE(std::getline(lines, line));
        // JSON lines come out in the order sent, seq 0 to 19.
        EXPECT_EQ(nlohmann::json::parse(line)["seq"], i);
    }
    std::ifstream in(csv);
    std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The directory is removed before the checks, so a failed expectation does not leave it
    // behind.
    std::filesystem::remove_all(dir);
    // The sender ID must appear once per packet sent, 20 times in all.
    EXPECT_EQ(count_of(stored, SENDER_ID), COUNT) << stored;
    EXPECT_NE(gw_->err().find("store:csv://" + csv + ": written 20, failed 0"), std::string::npos)
        << gw_->err();
}

class ListenSignals : public ListenGateway, public testing::WithParamInterface<int> {};

// Both SIGINT and SIGTERM must end the gateway with status 0 and still print the counters.
TEST_P(ListenSignals, EndCleanlyWithCounters) {
    start({"-F", "kv"});
    const uint8_t one[] = {1};
    send_tuples({{"abc", {one, one + 1}}}, 1);
    ASSERT_TRUE(gw_->wait_out("\n", WAIT_MS));
    gw_->signal(GetParam());
    EXPECT_EQ(gw_->wait_exit(WAIT_MS), 0);
    EXPECT_NE(gw_->err().find("received 1, filtered out 0\n"), std::string::npos) << gw_->err();
}

INSTANTIATE_TEST_SUITE_P(Signals, ListenSignals, testing::Values(SIGINT, SIGTERM));

} // namespace
