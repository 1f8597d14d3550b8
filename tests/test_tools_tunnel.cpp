// SPDX-License-Identifier: MIT
// jorvanel_tunnel end to end: the test is the radio side (UDP) and the
// tunnel's TCP clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

#include "tools/net.h"
#include "tools/proc.h"

namespace {

using namespace jorvanel_test;

// Rows of the test tables print as their name.
template <class Row>
requires requires(const Row& r) {
    // The constraint keeps this template to row types that have a name member, so other types are
    // still printed by googletest's own printer.
    r.name;
}
// PrintTo sits in the rows' own namespace, so googletest finds it by argument-dependent lookup and
// names failing parameter rows by their name instead of dumping their bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// TunnelChain passes the literal "5000" instead of this constant, so a change of port has to be
// made in both places.
constexpr uint16_t TCP_PORT = 5000;
// The server is started with only -p, so this port and RADIO_OUT have to match the ports it uses
// when -r and -s are not given.
constexpr uint16_t RADIO_IN = 5555;  // the server's receive socket
constexpr uint16_t RADIO_OUT = 5556; // where the server's send socket sends
// Every wait on a process, a socket or a log line is bounded by this, so a missing reply fails
// after five seconds instead of hanging the suite.
constexpr int WAIT_MS = 5000;
// Standard output must equal this text exactly, both for help and for every rejected command line.
constexpr const char* USAGE =
    "Usage: tunnel -p <port> -s <jorvanel send port> -r <jorvanel receive port>\n"
    "              [-b <listen address>] [-A <allowed network>]... [-m <connections per "
    "address>]\n";

// The descriptor numbers the server reported for its accepted connections,
// in order.
std::vector<int> accepted_sockets(const std::string& out) {
    static const std::regex line("Got connection from 127\\.0\\.0\\.1 on port [0-9]+, socket "
                                 "([0-9]+)\\.\n");
    std::vector<int> fds;
    // Matches are taken in output order, so index n is the n-th accepted connection from
    // 127.0.0.1.
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        fds.push_back(std::stoi((*it)[1]));
    return fds;
}

// One rejected or help command line, together with the standard error it must produce.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    // Compared whole, so an empty string means the server must write nothing to standard error.
    std::string err; // standard error, whole
};

class TunnelUsage : public testing::TestWithParam<UsageCase> {};

// A bad command line still ends with status 0 here; only the message on standard error tells the
// cases apart.
TEST_P(TunnelUsage, PrintsTheUsageLineAndEndsWithStatusZero) {
    std::vector<std::string> argv{program("jorvanel_tunnel")};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const RunResult r = run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, USAGE);
    EXPECT_EQ(r.err, GetParam().err);
}

// The network_prefix_too_long case accepts the first -A and names only the second in its message,
// so each -A is checked on its own; -m accepts 1 to 20.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, TunnelUsage,
    testing::Values(
        UsageCase{"unknown_option", {"-x"}, ""}, UsageCase{"missing_value", {"-p"}, ""},
        UsageCase{"help", {"--help"}, ""}, UsageCase{"help_letter", {"-h"}, ""},
        UsageCase{"stray_argument", {"-p", "5000", "extra"}, ""},
        UsageCase{"tcp_port_zero",
                  {"-p", "0"},
                  "jorvanel_tunnel: -p 0: not a port; give a number from 1 to 65535\n"},
        UsageCase{"send_port_not_a_number",
                  {"-s", "abc"},
                  "jorvanel_tunnel: -s abc: not a port; give a number from 1 to 65535\n"},
        UsageCase{"receive_port_too_large",
                  {"-r", "70000"},
                  "jorvanel_tunnel: -r 70000: not a port; give a number from 1 to 65535\n"},
        UsageCase{"listen_address_a_name",
                  {"-b", "localhost"},
                  "jorvanel_tunnel: -b localhost: not an IPv4 address\n"},
        UsageCase{"network_prefix_too_long",
                  {"-A", "127.0.0.0/8", "-A", "10.0.0.0/33"},
                  "jorvanel_tunnel: -A 10.0.0.0/33: not a network; give A.B.C.D/N or A.B.C.D\n"},
        UsageCase{"no_connections_per_address",
                  {"-m", "0"},
                  "jorvanel_tunnel: -m 0: not a connection count; give a number from 1 to 20\n"},
        UsageCase{"more_connections_per_address_than_slots",
                  {"-m", "21"},
                  "jorvanel_tunnel: -m 21: not a connection count; give a number from 1 to 20\n"},
        UsageCase{"connections_per_address_with_text",
                  {"-m", "2x"},
                  "jorvanel_tunnel: -m 2x: not a connection count; give a number from 1 to "
                  "20\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that cannot take its port says so and fails instead of
// listening on a port nobody knows.
TEST(TunnelSetUp, PortTakenEndsWithStatusOne) {
    use_single_interface();
    // Holding the port here makes the server's bind fail.
    Fd taken = tcp_listen(TCP_PORT);
    ASSERT_TRUE(taken);
    const RunResult r = run({program("jorvanel_tunnel"), "-p", std::to_string(TCP_PORT)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("bind: Address already in use\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Choose another port with -p."), std::string::npos) << r.err;
    // The server must stop before its poll loop, so it never runs without a listening socket.
    EXPECT_EQ(r.out.find("Starting poll loop"), std::string::npos) << r.out;
}

// Each test gets a fresh server on TCP_PORT, and connections_ numbers the clients in the order the
// server logged them.
class TunnelServer : public testing::Test {
  protected:
    void SetUp() override {
        use_single_interface();
        // Bound before the server starts, so no datagram the server sends finds the port closed.
        radio_out_ = udp_bind(RADIO_OUT);
        server_ = std::make_unique<Proc>(
            std::vector<std::string>{program("jorvanel_tunnel"), "-p", std::to_string(TCP_PORT)});
        // The poll-loop line does not appear when the bind fails (see PortTakenEndsWithStatusOne),
        // so clients connected after it find the port bound.
        ASSERT_TRUE(server_->wait_out("Starting poll loop...\n", WAIT_MS)) << server_->err();
    }

    // Connects a client and waits until the server has taken it.
    Fd connect_client() {
        Fd fd = tcp_connect(TCP_PORT, WAIT_MS);
        EXPECT_TRUE(fd);
        // With the count, the wait asks for the n-th "Got connection from" line; without it, every
        // later client would be satisfied by the first client's line.
        ++connections_;
        EXPECT_TRUE(server_->wait_out("Got connection from", WAIT_MS, connections_));
        return fd;
    }

    // The server's descriptor for the n-th connection (from 0).
    int server_socket(int n) {
        // This is -1 when the n-th connection has not been logged yet, and then closing() builds a
        // line that never appears, so call it only after connect_client has returned for that
        // connection.
        const auto fds = accepted_sockets(server_->out());
        return n < static_cast<int>(fds.size()) ? fds[static_cast<size_t>(n)] : -1;
    }

    // For example, socket 5 with "Normal" gives "Closing connection for socket 5. Normal
    // shutdown\n", the line the server logs when it closes that slot.
    std::string closing(int n, const char* how) {
        return "Closing connection for socket " + std::to_string(server_socket(n)) + ". " + how +
               " shutdown\n";
    }

    // The test's receive socket for what the server forwards towards the radio.
    Fd radio_out_;
    std::unique_ptr<Proc> server_;
    int connections_ = 0;
};

TEST_F(TunnelServer, SendsEachRadioDatagramAsOneFrameToEveryClient) {
    Fd a = connect_client();
    Fd b = connect_client();
    // The body holds every byte the framing treats specially (0x00, 0xC0, 0xDB), so the escaping
    // of each one is checked.
    const Bytes datagram = bytes({0x01, 0x00, 0xC0, 0xDB, 0x7F});
    udp_send(RADIO_IN, datagram);

    // The exact bytes on the stream: start, escaped body, end.
    const Bytes expected = bytes({0x00, 0x01, 0xDB, 0x01, 0xDB, 0xC1, 0xDB, 0xDC, 0x7F, 0xC0});
    // TCP may deliver the frame in pieces, so the reads go on until exactly the expected count of
    // bytes has arrived; a result of zero or less means end of stream or an error.
    Bytes got(expected.size());
    size_t n = 0;
    while (n < got.size()) {
        const ssize_t r = recv(a.get(), got.data() + n, got.size() - n, 0);
        ASSERT_GT(r, 0);
        n += static_cast<size_t>(r);
    }
    EXPECT_EQ(got, expected);
    // The second client must get the same datagram, which shows the server sends to every client
    // and not only the first one.
    EXPECT_EQ(read_frame_datagram(b.get(), WAIT_MS), datagram);
}

// One byte stream a client writes, and the single datagram the server must send for it.
struct FrameCase {
    const char* name;
    Bytes stream;
    Bytes datagram;
};

// Combining the fixture with the parameter interface gives every stream case a fresh server.
class TunnelServerFrames : public TunnelServer, public testing::WithParamInterface<FrameCase> {};

TEST_P(TunnelServerFrames, ClientFramesGoOutAsDatagrams) {
    Fd c = connect_client();
    tcp_write(c.get(), GetParam().stream);
    EXPECT_EQ(udp_recv(radio_out_.get(), WAIT_MS), GetParam().datagram);
}

// A second 0x00 throws away the bytes before it; 0xDB followed by 0x01, 0xC1 or 0xDC stands for
// 0x00, 0xC0 or 0xDB; noise before a start byte in the same write is skipped, whereas the write
// without any start byte in GarbageWithoutStartByteDropsOnlyThatClient closes the client.
INSTANTIATE_TEST_SUITE_P(
    Streams, TunnelServerFrames,
    testing::Values(
        FrameCase{"plain", bytes({0x00, 0x61, 0x62, 0xC0}), bytes({0x61, 0x62})},
        FrameCase{"second_start_restarts", bytes({0x00, 0x41, 0x00, 0x42, 0xC0}), bytes({0x42})},
        FrameCase{"empty_datagram", bytes({0x00, 0xC0}), Bytes{}},
        FrameCase{"escapes", bytes({0x00, 0xDB, 0x01, 0xDB, 0xC1, 0xDB, 0xDC, 0xC0}),
                  bytes({0x00, 0xC0, 0xDB})},
        FrameCase{"noise_before_the_frame", bytes({0x41, 0xC0, 0x00, 0x43, 0xC0}), bytes({0x43})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelServer, ClientFramesAreNotPassedOnToOtherClients) {
    Fd a = connect_client();
    Fd b = connect_client();
    // The frame must go only to the radio side.
    tcp_write(a.get(), frame_of(bytes({0x0A})));
    EXPECT_EQ(udp_recv(radio_out_.get(), WAIT_MS), bytes({0x0A}));
    // Had the server passed a's frame to b, it would come before this one.
    udp_send(RADIO_IN, bytes({0x0B}));
    EXPECT_EQ(read_frame_datagram(b.get(), WAIT_MS), bytes({0x0B}));
    EXPECT_EQ(read_frame_datagram(a.get(), WAIT_MS), bytes({0x0B}));
}

// The server must find both end bytes in one read and send two datagrams in stream order.
TEST_F(TunnelServer, TwoFramesInOneWriteBecomeTwoDatagramsInOrder) {
    Fd c = connect_client();
    Bytes stream = frame_of(bytes({1, 2}));
    const Bytes second = frame_of(bytes({3}));
    stream.insert(stream.end(), second.begin(), second.end());
    tcp_write(c.get(), stream);
    EXPECT_EQ(udp_recv(radio_out_.get(), WAIT_MS), bytes({1, 2}));
    EXPECT_EQ(udp_recv(radio_out_.get(), WAIT_MS), bytes({3}));
}

TEST_F(TunnelServer, FrameSplitAcrossTwoWritesIsForwarded) {
    Fd c = connect_client();
    const Bytes frame = frame_of(bytes({9, 8, 7, 6, 5, 4}));
    // Splitting at half of the frame leaves the start byte in the first write and the end byte in
    // the second.
    const auto half = static_cast<std::ptrdiff_t>(frame.size() / 2);
    tcp_write(c.get(), Bytes(frame.begin(), frame.begin() + half));
    tcp_write(c.get(), Bytes(frame.begin() + half, frame.end()));
    EXPECT_EQ(udp_recv(radio_out_.get(), WAIT_MS), bytes({9, 8, 7, 6, 5, 4}));
    // No shutdown line means the server kept the unfinished frame and waited for the rest instead
    // of closing the client.
    EXPECT_EQ(count_of(server_->out(), "shutdown"), 0);
}

TEST_F(TunnelServer, ClientThatClosesIsClosedWithNormalShutdown) {
    Fd c = connect_client();
    // Replacing the Fd with an empty one is how these tests close their end of a connection.
    c = Fd();
    EXPECT_TRUE(server_->wait_out(closing(0, "Normal"), WAIT_MS)) << server_->out();
}

TEST_F(TunnelServer, GarbageWithoutStartByteDropsOnlyThatClient) {
    Fd bad = connect_client();
    Fd good = connect_client();
    // Three bytes with no start byte close only this connection, as an unclean shutdown.
    tcp_write(bad.get(), bytes({0x41, 0x42, 0x43}));
    EXPECT_TRUE(server_->wait_out(closing(0, "Unclean"), WAIT_MS)) << server_->out();
    // The server closes its end too, so the client sees end of stream.
    EXPECT_TRUE(wait_eof(bad.get(), WAIT_MS));

    udp_send(RADIO_IN, bytes({0x55}));
    EXPECT_EQ(read_frame_datagram(good.get(), WAIT_MS), bytes({0x55}));
    // Exactly one close: the good client survived its neighbour's failure.
    EXPECT_EQ(count_of(server_->out(), "Closing connection"), 1);
}

// Twenty clients fill every slot; the twenty-first is still accepted, so it gets a "Got
// connection" line, and connect_client's wait succeeds before the refusal.
TEST_F(TunnelServer, TwentyFirstClientIsAcceptedReportedAndClosed) {
    std::vector<Fd> clients;
    for (int i = 0; i < 20; ++i)
        clients.push_back(connect_client());
    Fd extra = connect_client();
    // server_socket(20) is the descriptor of the twenty-first accepted connection, the one
    // refused.
    const std::string refused = "ERROR: No free slot available. closing connection " +
                                std::to_string(server_socket(20)) + "\n";
    EXPECT_TRUE(server_->wait_out(refused, WAIT_MS)) << server_->out();
    EXPECT_TRUE(wait_eof(extra.get(), WAIT_MS));

    udp_send(RADIO_IN, bytes({0x20, 0x21}));
    for (auto& c : clients)
        EXPECT_EQ(read_frame_datagram(c.get(), WAIT_MS), bytes({0x20, 0x21}));
    // The refusal does not go through the "Closing connection" path, and none of the twenty
    // clients was closed.
    EXPECT_EQ(count_of(server_->out(), "Closing connection"), 0);
}

// Frames that would overrun the server's buffers are dropped; the frame
// after them still goes out and the client stays connected.
struct OverlongCase {
    const char* name;
    size_t body; // bytes 0x41 between start and end byte
};

class TunnelServerOverlong : public TunnelServer,
                             public testing::WithParamInterface<OverlongCase> {};

// Everything goes in one write: start byte, the overlong body, end byte, then a good frame, so the
// server must recover in the middle of a single read.
TEST_P(TunnelServerOverlong, FrameBeyondTheBuffersIsDropped) {
    Fd c = connect_client();
    Bytes stream{0x00};
    stream.insert(stream.end(), GetParam().body, 0x41);
    stream.push_back(0xC0);
    const Bytes good = frame_of(bytes({0x77}));
    stream.insert(stream.end(), good.begin(), good.end());
    tcp_write(c.get(), stream);
    // The good frame behind the overlong one still goes out, and nothing comes out before it.
    EXPECT_EQ(udp_recv(radio_out_.get(), WAIT_MS), bytes({0x77}));

    // A second write on the same connection shows the client stayed connected after the drop.
    tcp_write(c.get(), frame_of(bytes({0x78})));
    EXPECT_EQ(udp_recv(radio_out_.get(), WAIT_MS), bytes({0x78}));
    EXPECT_EQ(count_of(server_->out(), "Closing connection"), 0);
}

// 5001 is one byte more than the 5000-byte datagram that
// LargestRadioDatagramTravelsWholeAndALongerOneIsCut sends whole.
INSTANTIATE_TEST_SUITE_P(Lengths, TunnelServerOverlong,
                         testing::Values(OverlongCase{"longer_than_the_frame_buffer", 10005},
                                         OverlongCase{"datagram_longer_than_its_buffer", 5001}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelServer, LargestRadioDatagramTravelsWholeAndALongerOneIsCut) {
    Fd c = connect_client();
    // Each 0xC0 is sent as two bytes, so this largest datagram gives the longest frame on the
    // stream.
    const Bytes largest(5000, 0xC0);
    udp_send(RADIO_IN, largest);
    EXPECT_EQ(read_frame_datagram(c.get(), WAIT_MS), largest);

    // Counting bytes make the cut visible: the client must get exactly the first 5000 of the 5100.
    Bytes longer(5100);
    for (size_t i = 0; i < longer.size(); ++i)
        longer[i] = static_cast<uint8_t>(i);
    udp_send(RADIO_IN, longer);
    EXPECT_EQ(read_frame_datagram(c.get(), WAIT_MS), Bytes(longer.begin(), longer.begin() + 5000));
}

TEST_F(TunnelServer, WritingToAVanishedClientDoesNotEndTheServer) {
    Fd gone = connect_client();
    // The reset client is gone before the next datagram, so the server's write to it fails or its
    // read sees the reset.
    tcp_reset(gone);
    udp_send(RADIO_IN, bytes({1}));
    // Whether the failed write or the read of the reset finds it first, the
    // slot is closed and the server goes on.
    EXPECT_TRUE(server_->wait_out(
        "Closing connection for socket " + std::to_string(server_socket(0)) + ". ", WAIT_MS))
        << server_->out();

    // This is the second connection, so connect_client waits for the second "Got connection" line.
    Fd next = connect_client();
    udp_send(RADIO_IN, bytes({2}));
    // When the reset was seen before datagram 1 arrived, the server may read
    // datagram 1 only after it accepted the new client, which then rightly
    // gets it first.
    std::optional<Bytes> first = read_frame_datagram(next.get(), WAIT_MS);
    if (first == bytes({1}))
        first = read_frame_datagram(next.get(), WAIT_MS);
    EXPECT_EQ(first, bytes({2}));
    // The server has to be alive after a write to a reset socket, whichever of the two paths
    // closed the slot.
    EXPECT_TRUE(server_->running());
}

// The whole chain in one namespace: call tool -> tunnel client -> TCP ->
// tunnel server -> simulated node, and the answers back. The call tool and
// the client use other ports than the node and the server, so that nothing
// reaches the node except through the tunnel.
TEST(TunnelChain, AcknowledgedCallThroughTheTunnelIsAnsweredAndTheReplyShown) {
    use_single_interface();
    // The node is started first and awaited, so it is listening before any call can reach it.
    Proc node({program("jorvanel_simnode"), "-i", "1.1.1.1.0.0.0.7"});
    ASSERT_TRUE(node.wait_out("listening on port", WAIT_MS)) << node.err();
    Proc server({program("jorvanel_tunnel"), "-p", "5000"});
    ASSERT_TRUE(server.wait_out("Starting poll loop...\n", WAIT_MS));
    Proc client({program("jorvanel_tunnel_client"), "-i", "127.0.0.1", "-p", "5000", "-r", "6556",
                 "-s", "6555"});
    ASSERT_TRUE(client.wait_out("Starting poll loop...\n", WAIT_MS)) << client.err();
    ASSERT_TRUE(server.wait_out("Got connection from 127.0.0.1", WAIT_MS));

    // The call tool sends on 6556, the client's receive port, and listens on 6555, where the
    // client sends, so the call reaches the node only through the tunnel.
    const RunResult r = run({program("jorvanel_calljorvanel"), "-o", "6556", "-i", "6555", "-a",
                             "ABC:1", "-a", "CAC:1.1.1.1.0.0.0.7"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Sent packet on port 6556\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\t[tmp ("), std::string::npos) << r.out;
    // The node has to report that it handled, acknowledged and answered the call, not just that it
    // received it.
    EXPECT_TRUE(node.wait_out("addressed, acknowledged, replied\n", WAIT_MS)) << node.out();
}

// Clients from two addresses of the namespace: 198.51.100.1 and
// 198.51.100.2 are both local there, so a client picks its address by
// binding before it connects.
constexpr const char* HOST_A = "198.51.100.1";
constexpr const char* HOST_B = "198.51.100.2";

// A connection from `from` to `to`, or an empty Fd when it is refused.
Fd connect_from(const char* from, const char* to) {
    // Socket errors are not checked here; a failed bind or connect below returns an empty Fd.
    Fd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0, so the bind picks any free local port and fixes only the source
    // address.
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return Fd();
    // The same struct is reused for the destination; only the port and the address change.
    a.sin_port = htons(TCP_PORT);
    inet_pton(AF_INET, to, &a.sin_addr);
    // A refused connect gives an empty Fd, which ListensOnlyOnTheAddressGiven tests for.
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return Fd();
    return fd;
}

// Starts a server with the options and waits until it polls.
std::unique_ptr<Proc> start_server(std::vector<std::string> options) {
    std::vector<std::string> argv{program("jorvanel_tunnel"), "-p", std::to_string(TCP_PORT)};
    argv.insert(argv.end(), options.begin(), options.end());
    auto server = std::make_unique<Proc>(argv);
    // EXPECT rather than ASSERT, since googletest's ASSERT macros can only be used in functions
    // that return void.
    EXPECT_TRUE(server->wait_out("Starting poll loop...\n", WAIT_MS)) << server->err();
    return server;
}

TEST(TunnelAddresses, ClientsOutsideTheAllowedNetworksAreClosedAtOnceAndLogged) {
    auto server = start_server({"-A", "198.51.100.1/32", "-A", "127.0.0.0/8"});
    // The outsider's connect succeeds: the server accepts first and closes afterwards.
    Fd outsider = connect_from(HOST_B, HOST_A);
    ASSERT_TRUE(outsider);
    EXPECT_TRUE(wait_eof(outsider.get(), WAIT_MS));
    EXPECT_TRUE(server->wait_err(
        "jorvanel_tunnel: refused connection from 198.51.100.2: not an allowed network\n", WAIT_MS))
        << server->err();

    Fd insider = connect_from(HOST_A, HOST_A);
    Fd local = connect_from("127.0.0.1", "127.0.0.1");
    ASSERT_TRUE(insider);
    ASSERT_TRUE(local);
    EXPECT_TRUE(server->wait_out("Got connection from 127.0.0.1", WAIT_MS)) << server->out();
    EXPECT_TRUE(server->wait_out("Got connection from 198.51.100.1", WAIT_MS)) << server->out();
    udp_send(RADIO_IN, bytes({0x44}));
    EXPECT_EQ(read_frame_datagram(insider.get(), WAIT_MS), bytes({0x44}));
    // The refused address never appears on standard output, so the refusal comes before the "Got
    // connection" line.
    EXPECT_EQ(count_of(server->out(), "198.51.100.2"), 0) << server->out();
}

TEST(TunnelAddresses, ConnectionsPerAddressAreCappedAndOtherAddressesStillServed) {
    auto server = start_server({"-m", "2"});
    Fd a1 = connect_from(HOST_A, HOST_A);
    Fd a2 = connect_from(HOST_A, HOST_A);
    // Both connections must be taken before the third one arrives, or the cap might not count them
    // yet.
    ASSERT_TRUE(server->wait_out("Got connection from 198.51.100.1", WAIT_MS, 2)) << server->out();
    Fd a3 = connect_from(HOST_A, HOST_A);
    ASSERT_TRUE(a3);
    // The third connection from the same address is accepted at TCP level, then closed.
    EXPECT_TRUE(wait_eof(a3.get(), WAIT_MS));
    EXPECT_TRUE(server->wait_err(
        "jorvanel_tunnel: refused connection from 198.51.100.1: 2 connections already\n", WAIT_MS))
        << server->err();

    // A different address still gets a slot while HOST_A is at its cap.
    Fd b = connect_from(HOST_B, HOST_A);
    ASSERT_TRUE(server->wait_out("Got connection from 198.51.100.2", WAIT_MS)) << server->out();
    udp_send(RADIO_IN, bytes({0x31, 0x00}));
    for (int fd : {a1.get(), a2.get(), b.get()})
        EXPECT_EQ(read_frame_datagram(fd, WAIT_MS), bytes({0x31, 0x00}));

    // A closed connection gives the address its place back.
    a1 = Fd();
    // Waiting for the close means the slot is free again before a4 connects; otherwise a4 could be
    // refused too.
    ASSERT_TRUE(server->wait_out("Normal shutdown", WAIT_MS)) << server->out();
    Fd a4 = connect_from(HOST_A, HOST_A);
    ASSERT_TRUE(server->wait_out("Got connection from 198.51.100.1", WAIT_MS, 4)) << server->out();
    udp_send(RADIO_IN, bytes({0x32}));
    for (int fd : {a2.get(), a4.get(), b.get()})
        EXPECT_EQ(read_frame_datagram(fd, WAIT_MS), bytes({0x32}));
    // Exactly one refusal: a4 got the place a1 gave back.
    EXPECT_EQ(count_of(server->out(), "Too many connections"), 1) << server->out();
}

TEST(TunnelAddresses, ListensOnlyOnTheAddressGiven) {
    auto server = start_server({"-b", HOST_A});
    EXPECT_FALSE(connect_from("127.0.0.1", "127.0.0.1"));
    Fd c = connect_from(HOST_B, HOST_A);
    ASSERT_TRUE(c);
    EXPECT_TRUE(server->wait_out("Got connection from 198.51.100.2", WAIT_MS)) << server->out();
}

} // namespace
