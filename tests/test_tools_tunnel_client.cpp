// SPDX-License-Identifier: MIT
// jorvanel_tunnel_client end to end: the test is the tunnel server (TCP on
// 127.0.0.1) and the client's radio side (UDP).
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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

// The test itself is the tunnel server and listens here, so the port must differ from the tunnel
// tests' 5000.
constexpr uint16_t TCP_PORT = 5400;
constexpr uint16_t RADIO_IN = 7001;  // the client's receive socket
constexpr uint16_t RADIO_OUT = 7002; // where the client's send socket sends
constexpr int WAIT_MS = 5000;
// The client's usage text; -h gives the host here, while --help prints this line.
constexpr const char* USAGE = "Usage: tunnel_client -p <port> -h <host> -s <jorvanel send port> "
                              "-r <jorvanel receive port>\n";

// Command lines that end at start: failures with status 1, help and the
// self-test with 0.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    // Checked as a substring; an empty string is found at position 0 in any text, so an empty err
    // accepts any standard error.
    std::string err; // a line that standard error must hold
};

class TunnelClientUsage : public testing::TestWithParam<UsageCase> {};

// Unlike the server, this client exits with status 1 for a bad command line and prints usage only
// for some failures.
TEST_P(TunnelClientUsage, EndsWithItsStatus) {
    use_single_interface();
    std::vector<std::string> argv{program("jorvanel_tunnel_client")};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const RunResult r = run(argv);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(r.out, GetParam().out);
    EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
}

// With every port at zero and no server, the client only prints "test" and its usage and ends with
// status 0.
const std::string TEST_OUT = std::string("test\n") + USAGE;

// The client accepts ports from 0 to 65535, where the server requires 1 to 65535; -t must be at
// least 100; the two connect failures print nothing on standard output because they pass the
// command-line checks.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, TunnelClientUsage,
    testing::Values(
        UsageCase{"help", {"--help"}, 0, USAGE, ""},
        UsageCase{
            "all_ports_zero_and_no_server", {"-p", "0", "-s", "0", "-r", "0"}, 0, TEST_OUT, ""},
        UsageCase{"unknown_option", {"-x"}, 1, USAGE, ""},
        UsageCase{"missing_value", {"-i"}, 1, USAGE, ""},
        UsageCase{"port_too_large",
                  {"-i", "127.0.0.1", "-p", "65536"},
                  1,
                  USAGE,
                  "jorvanel_tunnel_client: -p 65536: not a port; give a number from 0 to 65535\n"},
        UsageCase{"address_not_an_address",
                  {"-i", "not-an-ip"},
                  1,
                  USAGE,
                  "jorvanel_tunnel_client: -i not-an-ip: not an IPv4 address"},
        UsageCase{"pause_not_a_number", {"-i", "127.0.0.1", "-t", "abc"}, 1, USAGE, "-t abc: "},
        UsageCase{"pause_zero", {"-i", "127.0.0.1", "-t", "0"}, 1, USAGE, "at least 100\n"},
        UsageCase{"pause_too_short", {"-i", "127.0.0.1", "-t", "99"}, 1, USAGE, "-t 99: "},
        UsageCase{"no_server", {"-p", "5000"}, 1, USAGE, "No Server Address: "},
        UsageCase{"unknown_host", {"-h", "nosuch.invalid"}, 1, USAGE, "gethostbyname: "},
        UsageCase{"port_zero_with_a_server_fails_at_connect",
                  {"-p", "0", "-i", "127.0.0.1", "-r", "7101", "-s", "7102"},
                  1,
                  "",
                  "connect: "},
        UsageCase{"nobody_listening", {"-p", "5401", "-i", "127.0.0.1"}, 1, "", "connect: "}),
    [](const auto& info) { return std::string(info.param.name); });

class TunnelClient : public testing::Test {
  protected:
    void SetUp() override {
        use_single_interface();
        // Bound before the client starts, so its first datagrams are not sent to a closed port.
        radio_out_ = udp_bind(RADIO_OUT);
        // The listener must exist before the client starts, or its first connect would fail.
        listener_ = tcp_listen(TCP_PORT);
        // -t 100 is the smallest pause accepted (99 is rejected in the usage cases); the two
        // trailing words show that stray arguments do not stop the client.
        client_ = std::make_unique<Proc>(std::vector<std::string>{
            program("jorvanel_tunnel_client"), "-i", "127.0.0.1", "-p", std::to_string(TCP_PORT),
            "-r", std::to_string(RADIO_IN), "-s", std::to_string(RADIO_OUT), "-t", "100", "ignored",
            "arguments"});
        // The client connects during start-up, so this accept completes the tunnel before any test
        // step.
        conn_ = tcp_accept(listener_.get(), WAIT_MS);
        ASSERT_TRUE(conn_);
        ASSERT_TRUE(client_->wait_out("Starting poll loop...\n", WAIT_MS)) << client_->err();
    }

    Fd radio_out_;
    Fd listener_;
    Fd conn_;
    std::unique_ptr<Proc> client_;
};

TEST_F(TunnelClient, RelaysBothWays) {
    // The body holds 0x00 and 0xC0, so the client must undo the escaping before it sends the
    // datagram.
    tcp_write(conn_.get(), frame_of(bytes({0x00, 0x10, 0xC0})));
    EXPECT_EQ(udp_recv(radio_out_.get(), WAIT_MS), bytes({0x00, 0x10, 0xC0}));

    // A datagram from the radio side must come back to the server as one frame.
    udp_send(RADIO_IN, bytes({0xDB, 0x20}));
    EXPECT_EQ(read_frame_datagram(conn_.get(), WAIT_MS), bytes({0xDB, 0x20}));
}

TEST_F(TunnelClient, KeepsAFrameThatArrivesInPieces) {
    const Bytes frame = frame_of(bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    const auto half = static_cast<std::ptrdiff_t>(frame.size() / 2);
    tcp_write(conn_.get(), Bytes(frame.begin(), frame.begin() + half));
    // Let the client find nothing more to read in the middle of the frame.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tcp_write(conn_.get(), Bytes(frame.begin() + half, frame.end()));
    EXPECT_EQ(udp_recv(radio_out_.get(), WAIT_MS), bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    // The pause made the client find the stream empty in the middle of a frame; it has to keep the
    // half frame and stay connected.
    EXPECT_EQ(count_of(client_->out(), "Closing connection"), 0) << client_->out();
}

TEST_F(TunnelClient, IgnoresBytesBetweenFrames) {
    // Bytes before the start byte, even 0xC0 and 0xDB, are skipped without dropping the
    // connection.
    Bytes stream = bytes({0x41, 0xC0, 0xDB});
    const Bytes frame = frame_of(bytes({0x33}));
    stream.insert(stream.end(), frame.begin(), frame.end());
    tcp_write(conn_.get(), stream);
    EXPECT_EQ(udp_recv(radio_out_.get(), WAIT_MS), bytes({0x33}));
}

// Frames that would overrun the client's buffers are dropped; the next
// frame still goes out.
struct OverlongCase {
    const char* name;
    Bytes datagram;
    bool forwarded;
};

class TunnelClientLong : public TunnelClient, public testing::WithParamInterface<OverlongCase> {};

TEST_P(TunnelClientLong, DropsWhatItsBuffersCannotHold) {
    Bytes stream = frame_of(GetParam().datagram);
    const Bytes next = frame_of(bytes({0x44}));
    stream.insert(stream.end(), next.begin(), next.end());
    tcp_write(conn_.get(), stream);
    // When the long frame is not forwarded, the next datagram received must be the 0x44 one, which
    // shows the long frame was dropped and not cut short.
    if (GetParam().forwarded) {
        EXPECT_EQ(udp_recv(radio_out_.get(), WAIT_MS), GetParam().datagram);
    }
    EXPECT_EQ(udp_recv(radio_out_.get(), WAIT_MS), bytes({0x44}));
    EXPECT_TRUE(client_->running());
}

// 4096 bytes fit the datagram buffer exactly and 4097 do not; 5000 bytes of 0xC0 are escaped to
// two bytes each, so that frame overflows on the stream before its datagram could.
INSTANTIATE_TEST_SUITE_P(
    Lengths, TunnelClientLong,
    testing::Values(OverlongCase{"datagram_buffer_full", Bytes(4096, 0x41), true},
                    OverlongCase{"datagram_longer_than_its_buffer", Bytes(4097, 0x41), false},
                    OverlongCase{"frame_longer_than_its_buffer", Bytes(5000, 0xC0), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelClient, LongRadioDatagramIsCutToItsBuffer) {
    Bytes datagram(4200);
    // Multiples of 7 give bytes that differ near the cut, so the check catches an offset as well
    // as a wrong length.
    for (size_t i = 0; i < datagram.size(); ++i)
        datagram[i] = static_cast<uint8_t>(i * 7);
    udp_send(RADIO_IN, datagram);
    EXPECT_EQ(read_frame_datagram(conn_.get(), WAIT_MS),
              Bytes(datagram.begin(), datagram.begin() + 4096));
}

TEST_F(TunnelClient, EmptyFrameEndsTheClientWithStatusZero) {
    // A frame with an empty body ends this client, whereas the server forwards an empty datagram
    // for it.
    tcp_write(conn_.get(), bytes({0x00, 0xC0}));
    EXPECT_EQ(client_->wait_exit(WAIT_MS), 0);
}

TEST_F(TunnelClient, ReconnectsWhenTheServerGoesAwayAndComesBack) {
    // The server goes away: listener and connection closed, in this order
    // so that no reconnection can reach the old listener.
    listener_ = Fd();
    conn_ = Fd();
    // The closing line comes first; then the client reports a normal shutdown and starts trying to
    // reconnect.
    EXPECT_TRUE(client_->wait_out("Closing connection for socket ", WAIT_MS));
    EXPECT_TRUE(client_->wait_out(" Normal shutdown\nTrying to reconnect server...\n", WAIT_MS))
        << client_->out();
    // Let a few tries fail while nobody listens.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // No connection can succeed while nothing listens on the port.
    EXPECT_EQ(count_of(client_->out(), "Connected to server!"), 0);

    // Listening again on the same port lets the next retry get through.
    listener_ = tcp_listen(TCP_PORT);
    conn_ = tcp_accept(listener_.get(), WAIT_MS);
    ASSERT_TRUE(conn_);
    EXPECT_TRUE(client_->wait_out("Connected to server!\n", WAIT_MS));

    udp_send(RADIO_IN, bytes({0x61}));
    // Both directions work over the new connection.
    EXPECT_EQ(read_frame_datagram(conn_.get(), WAIT_MS), bytes({0x61}));
    tcp_write(conn_.get(), frame_of(bytes({0x62})));
    EXPECT_EQ(udp_recv(radio_out_.get(), WAIT_MS), bytes({0x62}));
}

TEST_F(TunnelClient, ResetConnectionIsAnUncleanShutdownAndReconnects) {
    tcp_reset(conn_);
    EXPECT_TRUE(client_->wait_out("Trying to reconnect server...\n", WAIT_MS)) << client_->out();
    // The listener is still open, so the client's retry connects at once.
    conn_ = tcp_accept(listener_.get(), WAIT_MS);
    ASSERT_TRUE(conn_);
    EXPECT_TRUE(client_->wait_out("Connected to server!\n", WAIT_MS));
    // A reset gives exactly one unclean shutdown, not the normal one.
    EXPECT_EQ(count_of(client_->out(), " Unclean shutdown\n"), 1) << client_->out();
}

TEST_F(TunnelClient, SendingToAVanishedServerDoesNotEndTheClient) {
    // The connection is reset while datagrams keep coming: the writes fail
    // ("send") instead of killing the client, which then reconnects.
    tcp_reset(conn_);
    // With no listener left, every reconnection attempt fails while the datagrams arrive.
    listener_ = Fd();
    for (int i = 0; i < 3; ++i)
        udp_send(RADIO_IN, bytes({i}));
    EXPECT_TRUE(client_->wait_out("Trying to reconnect server...\n", WAIT_MS));
    // The client is still running after writes to the reset connection failed.
    EXPECT_TRUE(client_->running());
}

} // namespace
