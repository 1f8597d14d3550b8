// SPDX-License-Identifier: MIT
// jorvanel_simnode end to end: the test calls it through the library.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>

#include "tools/net.h"
#include "tools/proc.h"

namespace {

using namespace jorvanel_test;

// Rows of the test tables print as their name.
template <class Row>
requires requires(const Row& r) {
    r.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

constexpr int WAIT_MS = 5000;
constexpr const char* NODE_ID = "1.1.1.1.0.0.0.7";
constexpr uint8_t NODE_ID_BYTES[8] = {1, 1, 1, 1, 0, 0, 0, 7};

std::vector<std::string> simnode(std::vector<std::string> args) {
    args.insert(args.begin(), program("jorvanel_simnode"));
    return args;
}

class SimNodeHelp : public testing::TestWithParam<const char*> {};

TEST_P(SimNodeHelp, GoesToStandardOutput) {
    const RunResult r = run(simnode({GetParam()}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: jorvanel_simnode", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--help"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Options, SimNodeHelp, testing::Values("--help", "-h"));

struct BadCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;
};

class SimNodeBadCommandLine : public testing::TestWithParam<BadCase> {};

TEST_P(SimNodeBadCommandLine, EndsWithStatusOne) {
    use_single_interface();
    const RunResult r = run(simnode(GetParam().args));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, SimNodeBadCommandLine,
    testing::Values(BadCase{"unknown_option", {"-x"}, "Usage: jorvanel_simnode"},
                    BadCase{"stray_argument", {"extra"}, "Usage: jorvanel_simnode"},
                    BadCase{"port_zero", {"-p", "0"}, "-p 0: not a port; give a number from 1"},
                    BadCase{"port_too_large", {"-p", "70000"}, "-p 70000: not a port"},
                    BadCase{"answer_port_not_a_number", {"-o", "x"}, "-o x: not a port"},
                    BadCase{"bad_node_id", {"-i", "1.2.3"}, "1.2.3 is not a node ID"},
                    BadCase{"unknown_store", {"-d", "nosuchbackend://x"}, "cannot open the store"}),
    [](const auto& info) { return std::string(info.param.name); });

// The test is the caller: it sends on the node's port and listens on the
// reply port.
class SimNode : public testing::Test {
  protected:
    void SetUp() override {
        use_single_interface();
        out_ = j_socket_open(0, 0, 5556);
        in_ = j_socket_open(0, 0, 5555);
        ASSERT_GE(out_, 0);
        ASSERT_GE(in_, 0);
        j_socket_set_option(in_, SOCKET_BLOCKING, 0);
        ASSERT_EQ(j_socket_select(in_, 0), 0);
    }
    void TearDown() override {
        j_socket_close(out_);
        j_socket_close(in_);
    }

    void start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"-i", NODE_ID};
        args.insert(args.end(), extra.begin(), extra.end());
        node_ = std::make_unique<Proc>(simnode(args));
        ASSERT_TRUE(node_->wait_out("listening on port 5556, replies to port 5555\n", WAIT_MS))
            << node_->err();
    }

    static j_packet* call_packet(const char* type) {
        j_packet* p = j_pkt_alloc();
        const uint8_t d[2] = {4, 2};
        j_acl_add_str(p, type, d, sizeof d, 0);
        return p;
    }

    // The next packet that arrives on the reply port, or null.
    j_packet* next_reply() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (std::chrono::steady_clock::now() < deadline) {
            if (j_socket_select(in_, 100) <= 0)
                continue;
            if (j_packet* p = j_socket_recv(in_, out_))
                return p;
        }
        return nullptr;
    }

    // The data of the reply's tuple of that type.
    static std::vector<uint8_t> tuple(j_packet* p, const char* type) {
        j_acl_tuple* t = nullptr;
        if (j_acl_findfirst_str(p, type, &t) < 0 || t == nullptr)
            return {};
        return std::vector<uint8_t>(t->acl_data, t->acl_data + t->acl_len);
    }

    int out_ = -1;
    int in_ = -1;
    std::unique_ptr<Proc> node_;
};

TEST_F(SimNode, RepliesWithReadingsAndCountsTheCalls) {
    start();
    for (uint8_t n = 1; n <= 2; ++n) {
        j_packet* call = call_packet("abc");
        ASSERT_EQ(j_socket_send(out_, call), 1);
        j_pkt_free(call);
        j_packet* reply = next_reply();
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(reply->j_src_id, reply->j_src_id + 8),
                  std::vector<uint8_t>(NODE_ID_BYTES, NODE_ID_BYTES + 8));
        EXPECT_EQ(tuple(reply, "cnt"), (std::vector<uint8_t>{0, n}));
        EXPECT_EQ(tuple(reply, "tmp").size(), 2u);
        EXPECT_EQ(tuple(reply, "hum").size(), 1u);
        j_pkt_free(reply);
    }
    EXPECT_TRUE(node_->wait_out("broadcast, replied\n", WAIT_MS, 2)) << node_->out();
}

TEST_F(SimNode, AnswersAnAcknowledgedCall) {
    start();
    j_packet* call = call_packet("abc");
    EXPECT_EQ(j_socket_send_acked(out_, in_, call, NODE_ID_BYTES), 1);
    j_pkt_free(call);
    EXPECT_TRUE(node_->wait_out("addressed, acknowledged, replied\n", WAIT_MS)) << node_->out();
}

TEST_F(SimNode, IgnoresCallsAddressedToOtherNodes) {
    start();
    const uint8_t other[8] = {1, 1, 1, 1, 0, 0, 0, 9};
    j_packet* elsewhere = call_packet("abc");
    ASSERT_EQ(j_socket_send_addressed(out_, elsewhere, other), 1);
    j_pkt_free(elsewhere);
    j_packet* mine = call_packet("abc");
    ASSERT_EQ(j_socket_send_addressed(out_, mine, NODE_ID_BYTES), 1);
    j_pkt_free(mine);

    // The first reply answers the second call: the first was not counted.
    j_packet* reply = next_reply();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(tuple(reply, "cnt"), (std::vector<uint8_t>{0, 1}));
    j_pkt_free(reply);
    EXPECT_TRUE(node_->wait_out("addressed, replied\n", WAIT_MS));
    EXPECT_EQ(count_of(node_->out(), "packet from"), 1);
}

class SimNodeSignals : public SimNode, public testing::WithParamInterface<int> {};

TEST_P(SimNodeSignals, EndsCleanly) {
    start();
    node_->signal(GetParam());
    EXPECT_EQ(node_->wait_exit(WAIT_MS), 0);
    EXPECT_NE(node_->out().find("stopped after 0 calls\n"), std::string::npos) << node_->out();
}

INSTANTIATE_TEST_SUITE_P(Signals, SimNodeSignals, testing::Values(SIGINT, SIGTERM));

TEST_F(SimNode, KeepsWhatItReceivesInAStore) {
    const std::string file = "/tmp/jorvanel_simnode_test_" + std::to_string(getpid()) + ".csv";
    std::remove(file.c_str());
    start({"-d", "csv://" + file});
    j_packet* call = call_packet("xyz");
    ASSERT_EQ(j_socket_send(out_, call), 1);
    j_pkt_free(call);
    j_packet* reply = next_reply();
    ASSERT_NE(reply, nullptr);
    j_pkt_free(reply);
    node_->signal(SIGTERM);
    ASSERT_EQ(node_->wait_exit(WAIT_MS), 0) << node_->err();

    std::ifstream in(file);
    std::string header;
    std::string line;
    ASSERT_TRUE(std::getline(in, header));
    EXPECT_EQ(header.rfind("time;id;seq;location;xyz_pos", 0), 0u) << header;
    ASSERT_TRUE(std::getline(in, line));
    std::remove(file.c_str());
}

// Two nodes that hear each other: both listen and reply on one port, so each
// hears the call, its own reply and the other's reply. Each answers the call
// once; neither answers a reply, so the traffic stops.
TEST(SimNodePair, NodesThatHearEachOtherAnswerEachCallOnce) {
    use_single_interface();
    constexpr uint16_t PORT = 6000;
    Fd tap = udp_bind(PORT); // sees every datagram on the port
    const int out = j_socket_open(0, 0, PORT);
    const int in = j_socket_open(0, 0, PORT);
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    j_socket_set_option(in, SOCKET_BLOCKING, 0);
    ASSERT_EQ(j_socket_select(in, 0), 0);
    const std::vector<std::string> ports{"-p", std::to_string(PORT), "-o", std::to_string(PORT)};
    std::vector<std::string> a_args{"-i", "1.1.1.1.0.0.0.7"};
    std::vector<std::string> b_args{"-i", "1.1.1.1.0.0.0.8"};
    a_args.insert(a_args.end(), ports.begin(), ports.end());
    b_args.insert(b_args.end(), ports.begin(), ports.end());
    Proc a(simnode(a_args));
    Proc b(simnode(b_args));
    ASSERT_TRUE(a.wait_out("listening on port", WAIT_MS)) << a.err();
    ASSERT_TRUE(b.wait_out("listening on port", WAIT_MS)) << b.err();

    // Counts the datagrams on the port until none has come for quiet_ms
    // (a storm is cut off at 100).
    auto settle = [&](int quiet_ms) {
        int n = 0;
        while (n < 100 && udp_recv(tap.get(), quiet_ms))
            ++n;
        return n;
    };

    j_packet* call = j_pkt_alloc();
    const uint8_t d[1] = {1};
    j_acl_add_str(call, "abc", d, sizeof d, 0);
    ASSERT_EQ(j_socket_send(out, call), 1);
    ASSERT_TRUE(a.wait_out("broadcast, replied\n", WAIT_MS)) << a.out();
    ASSERT_TRUE(b.wait_out("broadcast, replied\n", WAIT_MS)) << b.out();
    // The call and one reply from each node; a storm would go on and on.
    EXPECT_EQ(settle(1000), 3);
    for (Proc* node : {&a, &b}) {
        EXPECT_TRUE(node->wait_out("readings, not answered\n", WAIT_MS)) << node->out();
        EXPECT_EQ(count_of(node->out(), "replied"), 1) << node->out();
    }

    // An acknowledged call to one node: it answers and replies; the other
    // hears its readings (the call and the answer are addressed to others)
    // and stays silent.
    EXPECT_EQ(j_socket_send_acked(out, in, call, NODE_ID_BYTES), 1);
    j_pkt_free(call);
    EXPECT_TRUE(a.wait_out("addressed, acknowledged, replied\n", WAIT_MS)) << a.out();
    EXPECT_TRUE(b.wait_out("readings, not answered\n", WAIT_MS, 2)) << b.out();
    const int after = settle(1000);
    EXPECT_GE(after, 3); // the call (maybe repeated), the answer, the readings
    EXPECT_LE(after, 12);
    EXPECT_EQ(count_of(a.out(), "replied"), 2) << a.out();
    EXPECT_EQ(count_of(b.out(), "replied"), 1) << b.out();
    j_socket_close(out);
    j_socket_close(in);
}

} // namespace
