// SPDX-License-Identifier: MIT
// jorvanel_listen with a real broker (mosquitto on loopback in the test's
// namespace): packets published as JSON, commands from MQTT sent to the
// devices with their results, a broker that is away at the start and goes
// away while packets arrive.
#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <csignal>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>

#include "tools/broker.h"
#include "tools/listen_fixture.h"
#include "tools/net.h"
#include "tools/proc.h"

namespace {

using namespace jorvanel_test;
using nlohmann::json;

template <class Row>
requires requires(const Row& r) {
    r.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

constexpr const char* NODE_ID = "1.1.1.1.0.0.0.7";
constexpr uint8_t NODE_ID_BYTES[8] = {1, 1, 1, 1, 0, 0, 0, 7};

struct Message {
    std::string topic;
    std::string payload;
};

// The complete "topic payload" lines of mosquitto_sub -v.
std::vector<Message> messages_of(const std::string& out) {
    std::vector<Message> m;
    std::istringstream in(out.substr(0, out.rfind('\n') + 1));
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (space != std::string::npos)
            m.push_back({line.substr(0, space), line.substr(space + 1)});
    }
    return m;
}

std::vector<uint8_t> tuple_data(const j_packet* p, const char* type) {
    j_acl_tuple* t = nullptr;
    if (j_acl_findfirst_str(p, type, &t) < 0 || t == nullptr)
        return {};
    return {t->acl_data, t->acl_data + t->acl_len};
}

bool has_tuple(const j_packet* p, const char* type) {
    j_acl_tuple* t = nullptr;
    return j_acl_findfirst_str(p, type, &t) >= 0 && t != nullptr;
}

class ListenMqtt : public ListenGateway {
  protected:
    void SetUp() override {
        for (const char* tool : {"mosquitto", "mosquitto_sub", "mosquitto_pub"})
            if (find_tool(tool).empty())
                GTEST_SKIP() << tool << " is not installed (Debian: mosquitto, mosquitto-clients)";
        ListenGateway::SetUp();
        broker_ = std::make_unique<Broker>();
        ASSERT_TRUE(broker_->start());
    }
    void TearDown() override {
        sub_.reset();
        ListenGateway::TearDown();
        broker_.reset();
    }

    // A subscriber to PREFIX/#, and the gateway, connected.
    void start_with_broker(std::vector<std::string> extra) {
        sub_ = broker_->subscribe("site/#");
        std::vector<std::string> args{"-F", "kv", "-F", broker_->url("site")};
        args.insert(args.end(), extra.begin(), extra.end());
        start(args);
        ASSERT_TRUE(sub_->wait_out("site/status online\n", WAIT_MS)) << gw_->err();
    }

    // The next packet the devices' side receives on the send port, or null.
    j_packet* next_packet(int timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (j_socket_select(in_, 50) <= 0)
                continue;
            if (j_packet* p = j_socket_recv(in_, out_))
                return p;
        }
        return nullptr;
    }

    std::unique_ptr<Broker> broker_;
    std::unique_ptr<Proc> sub_;
};

TEST_F(ListenMqtt, PublishesEachPacketAsJsonUnderItsSource) {
    start_with_broker({});
    const uint8_t tmp[] = {0x15, 0x05};
    const uint8_t msg[] = {'o', 'k'};
    send_tuples({{"tmp", {tmp, tmp + 2}}, {"msg", {msg, msg + 2}}}, 9);
    const std::string topic = "site/up/" + std::string(SENDER_ID);
    ASSERT_TRUE(sub_->wait_out(topic + " ", WAIT_MS)) << sub_->out();
    ASSERT_TRUE(sub_->wait_out("}\n", WAIT_MS));
    json j;
    for (const Message& m : messages_of(sub_->out()))
        if (m.topic == topic)
            j = json::parse(m.payload);
    EXPECT_EQ(j["src"], SENDER_ID);
    EXPECT_EQ(j["seq"], 9);
    EXPECT_EQ(j["version"], PKT_VERSION);
    EXPECT_EQ(j["wkt"], "POINT(0.000000000 0.000000000)");
    EXPECT_EQ(j["location"].get<std::string>().size(), 87u); // 44 zeros and 43 dots
    EXPECT_EQ(j["tuples"],
              json::parse(R"([{"type":"tmp","hex":"1505"},{"type":"msg","hex":"6f6b"}])"));
    // The same object as the json output prints: one shape for both.
    gw_->signal(SIGTERM);
    ASSERT_EQ(gw_->wait_exit(WAIT_MS), 0);
    ASSERT_TRUE(sub_->wait_out("site/status offline\n", WAIT_MS)) << sub_->out();
    EXPECT_NE(gw_->err().find("written 1, failed 0, dropped 0, queued 0"), std::string::npos)
        << gw_->err();
}

struct DownCase {
    const char* name;
    const char* dest;
    bool ack;
    bool addressed;
};

class ListenDownlink : public ListenMqtt, public testing::WithParamInterface<DownCase> {};

// The devices' side receives the command as a packet (with CAD when
// addressed, CAC when acknowledged, answered by the library) and the
// result comes back with the command's id.
TEST_P(ListenDownlink, SendsTheCommandAndPublishesItsResult) {
    const DownCase& c = GetParam();
    ASSERT_EQ(j_socket_set_id_str(in_, NODE_ID), 0);
    j_socket_set_option(in_, SOCKET_AUTOACK, 1);
    start_with_broker({"-i", GATEWAY_ID});
    ASSERT_TRUE(broker_->publish(std::string("site/down/") + c.dest,
                                 R"({"id":{"n":3},"tuples":[{"type":"set","hex":"0A0b"}],"ack":)" +
                                     std::string(c.ack ? "true}" : "false}")));
    j_packet* p = next_packet(WAIT_MS);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tuple_data(p, "set"), (std::vector<uint8_t>{0x0a, 0x0b}));
    EXPECT_EQ(std::vector<uint8_t>(p->j_src_id, p->j_src_id + 8),
              (std::vector<uint8_t>{1, 1, 1, 1, 0, 0, 0, 5}));
    EXPECT_EQ(has_tuple(p, "CAD"), c.addressed);
    if (c.addressed) {
        EXPECT_EQ(tuple_data(p, "CAD"), std::vector<uint8_t>(NODE_ID_BYTES, NODE_ID_BYTES + 8));
    }
    EXPECT_EQ(has_tuple(p, "CAC"), c.ack);
    j_pkt_free(p);
    const std::string result =
        std::string("site/result/") + c.dest + " {\"id\":{\"n\":3},\"ok\":true}\n";
    EXPECT_TRUE(sub_->wait_out(result, WAIT_MS)) << sub_->out();
    // The answer was the gateway's own business: not shown.
    EXPECT_EQ(count_of(gw_->out(), "acm="), 0) << gw_->out();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ListenDownlink,
                         testing::Values(DownCase{"plain", "all", false, false},
                                         DownCase{"addressed", "1.1.1.1.0.0.0.7", false, true},
                                         DownCase{"addressed_short_id", "0.0.0.7", false, true},
                                         DownCase{"acknowledged", NODE_ID, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Refused commands send nothing and say why on the result topic.
TEST_F(ListenMqtt, BadCommandsSendNothingAndSayWhy) {
    start_with_broker({}); // no -i: acknowledged commands are refused too
    const std::vector<std::pair<std::string, std::string>> bad{
        {"all", "not json"},
        {"all", R"({"id":2,"tuples":[{"type":"abc","hex":"123"}]})"},
        {"all", R"({"id":3,"tuples":[{"type":"a$c","hex":"12"}]})"},
        {"0.0.0.7", R"({"id":4,"tuples":[],"ack":true})"},
        {"1.2", R"({"id":5,"tuples":[]})"},
    };
    for (const auto& [dest, payload] : bad)
        ASSERT_TRUE(broker_->publish("site/down/" + dest, payload));
    ASSERT_TRUE(sub_->wait_out("site/result/1.2 ", WAIT_MS)) << sub_->out();
    ASSERT_TRUE(sub_->wait_out("site/result/", WAIT_MS, 5));
    std::map<std::string, json> results;
    for (const Message& m : messages_of(sub_->out()))
        if (m.topic.starts_with("site/result/")) {
            const json r = json::parse(m.payload);
            EXPECT_EQ(r["ok"], false) << m.payload;
            results[r["id"].dump()] = r;
        }
    EXPECT_NE(results["null"]["error"].get<std::string>().find("not JSON"), std::string::npos);
    EXPECT_NE(results["2"]["error"].get<std::string>().find("hex digits"), std::string::npos);
    EXPECT_NE(results["3"]["error"].get<std::string>().find("unknown type"), std::string::npos);
    EXPECT_NE(results["4"]["error"].get<std::string>().find("-i"), std::string::npos);
    EXPECT_NE(results["5"]["error"].get<std::string>().find("destination 1.2"), std::string::npos);
    EXPECT_EQ(next_packet(500), nullptr);
}

// While an acknowledged command to a silent node is tried again and again
// (10 tries of 163 ms), packets keep flowing to the outputs.
TEST_F(ListenMqtt, AcknowledgedCommandDoesNotStallTheRadioSide) {
    j_socket_set_option(in_, SOCKET_RECV_ALL, 1); // sees what goes to 0.0.0.9
    start_with_broker({"-i", GATEWAY_ID});
    ASSERT_TRUE(broker_->publish("site/down/0.0.0.9", R"({"id":1,"tuples":[],"ack":true})"));
    // The first try is out: the command is being waited for.
    j_packet* first = next_packet(WAIT_MS);
    ASSERT_NE(first, nullptr);
    j_pkt_free(first);
    const uint8_t one[] = {1};
    send_tuples({{"abc", {one, one + 1}}}, 1);
    ASSERT_TRUE(sub_->wait_out("site/up/", WAIT_MS));
    // The packet came through before the command was given up.
    EXPECT_EQ(sub_->out().find("site/result/"), std::string::npos) << sub_->out();
    ASSERT_TRUE(sub_->wait_out("site/result/0.0.0.9 ", WAIT_MS)) << sub_->out();
    EXPECT_NE(sub_->out().find("no answer from 0.0.0.9 after 10 tries"), std::string::npos);
    EXPECT_LT(sub_->out().find("site/up/"), sub_->out().find("site/result/"));
}

// The broker is away when the gateway starts, comes, goes away and comes
// back while 1000 packets arrive: every packet reaches the subscriber, in
// order (a message the broker took but had not acknowledged may come
// twice: QoS 1 is at least once).
TEST_F(ListenMqtt, BrokerAwayAndBackLosesNothingAndKeepsOrder) {
    // A subscriber whose session the broker keeps across its restarts.
    sub_ = broker_->subscribe("site/up/#", {"-q", "1", "-c", "-i", "listen-test-sub"});
    // Probes until one arrives: then the subscription stands.
    bool subscribed = false;
    for (int i = 0; i < 20 && !subscribed; ++i) {
        ASSERT_TRUE(broker_->publish("site/up/probe", "p"));
        subscribed = sub_->wait_out("site/up/probe p\n", 500);
    }
    ASSERT_TRUE(subscribed);
    ASSERT_TRUE(broker_->stop());

    start({"-F", "kv", "-F", broker_->url("site")});
    constexpr int TOTAL = 1000;
    for (int i = 0; i < TOTAL; ++i) {
        if (i == 300) {
            ASSERT_TRUE(broker_->start());
        } else if (i == 500) {
            ASSERT_TRUE(gw_->wait_err("connected", WAIT_MS)) << gw_->err();
            ASSERT_TRUE(broker_->stop());
        } else if (i == 800) {
            ASSERT_TRUE(broker_->start());
        }
        // At most 50 packets ahead of the lines the gateway has written: a
        // gateway slowed down by a loaded machine then never finds its
        // receive buffer full (the kernel drops what does not fit), and its
        // output never fills the pipe it writes to.
        if (i >= 50) {
            ASSERT_TRUE(gw_->wait_out("\n", WAIT_MS, i - 49)) << gw_->err();
        }
        const uint8_t cnt[] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i & 0xff)};
        send_tuples({{"cnt", {cnt, cnt + 2}}}, i & 0xff);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // Every packet reached the gateway.
    ASSERT_TRUE(gw_->wait_out("cnt=03e7", WAIT_MS)) << gw_->err();
    // Each line of the subscriber's output is looked at once, as it comes:
    // parsing all of it again on every pass took longer than the deadline
    // on a loaded machine.
    std::vector<int> order;
    std::set<int> seen;
    std::size_t looked_at = 0; // bytes of the subscriber's output
    int lines = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.size() < TOTAL && std::chrono::steady_clock::now() < deadline) {
        sub_->wait_out("\n", 200, lines + 1);
        const std::string& out = sub_->out();
        const std::size_t end = out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1;
        if (end <= looked_at)
            continue;
        const std::string fresh = out.substr(looked_at, end - looked_at);
        looked_at = end;
        lines += count_of(fresh, "\n");
        for (const Message& m : messages_of(fresh)) {
            if (m.topic != "site/up/" + std::string(SENDER_ID))
                continue;
            const json j = json::parse(m.payload);
            const int n = std::stoi(j["tuples"][0]["hex"].get<std::string>(), nullptr, 16);
            if (seen.insert(n).second)
                order.push_back(n);
        }
    }
    int first_missing = 0;
    while (seen.count(first_missing) != 0)
        ++first_missing;
    ASSERT_EQ(order.size(), static_cast<std::size_t>(TOTAL))
        << "first missing: " << first_missing << "\n"
        << gw_->err();
    for (int i = 0; i < TOTAL; ++i)
        ASSERT_EQ(order[i], i) << "first arrivals out of order at " << i;
    gw_->signal(SIGUSR1);
    ASSERT_TRUE(gw_->wait_err("queued 0", WAIT_MS)) << gw_->err();
    EXPECT_NE(gw_->err().find("dropped 0"), std::string::npos) << gw_->err();
}

} // namespace
