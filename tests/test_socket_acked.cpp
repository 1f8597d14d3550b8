// SPDX-License-Identifier: MIT
// Acknowledged delivery between two processes: a child process answers as a
// node of its own while the test process makes acknowledged sends to it, and
// a plain UDP socket watches the tries that go out.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "_socket.h"
#include "test_socket_support.h"

using namespace socket_test;

namespace {

constexpr uint16_t PORT = 7300;
// The child gives up on its own after this long, whatever the test does.
constexpr uint32_t CHILD_LIFETIME_MS = 5000;
constexpr uint16_t CHILD_POLL_MS = 20;

enum class ChildSocket {
    AllInterfaces, // default ID, broadcast destinations
    OneInterface,  // bound to vb, sending to va only
};

// Reports of the child on its pipe.
constexpr char READY = 'R';
constexpr char DELIVERED = 'D';

// A node in a child process: receives with automatic answers until an "end"
// packet comes and reports every delivered "dat" byte to the parent.
class Node {
  public:
    Node(ChildSocket kind, bool lose_first_answer) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            run(fds[1], kind, lose_first_answer);
            _exit(0);
        }
        close(fds[1]);
        report_ = fds[0];
        char c = 0;
        ready_ = read(report_, &c, 1) == 1 && c == READY;
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    ~Node() { finish(); }

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

    // Waits for the child and returns the "dat" bytes it delivered, in order.
    Bytes finish() {
        if (pid_ > 0) {
            char c = 0;
            while (read(report_, &c, 1) == 1) {
                if (c == DELIVERED && read(report_, &c, 1) == 1)
                    delivered_.push_back(static_cast<uint8_t>(c));
            }
            int status = 0;
            waitpid(pid_, &status, 0);
            close(report_);
            pid_ = -1;
        }
        return delivered_;
    }

  private:
    static void run(int report, ChildSocket kind, bool lose_first_answer) {
        const int fd = kind == ChildSocket::AllInterfaces
                           ? j_socket_open(0, 0, PORT)
                           : j_socket_open(inet(ADDR_VB), inet(ADDR_BCAST), PORT);
        if (kind == ChildSocket::OneInterface)
            j_socket_set_ipdest_str(fd, ADDR_VA);
        j_socket_set_option(fd, SOCKET_AUTOACK, 1);
        j_socket_set_option(fd, SOCKET_BLOCKING, 0);
        j_socket_select(fd, 0); // binds before the parent sends anything
        if (write(report, &READY, 1) != 1)
            return;
        bool answer = !lose_first_answer;
        const uint32_t start = j_util_getmstime();
        while (j_util_getmstime() - start < CHILD_LIFETIME_MS) {
            if (j_socket_select(fd, CHILD_POLL_MS) != 1)
                continue;
            // Receiving without an answer socket loses the answer to the
            // first request; the request is still recorded and delivered.
            Packet p(j_socket_recv(fd, answer ? fd : 0));
            if (!p)
                continue;
            if (tuple_data(p.get(), "end"))
                break;
            if (auto d = tuple_data(p.get(), "dat"); d && d->size() == 1) {
                const char msg[2] = {DELIVERED, static_cast<char>((*d)[0])};
                if (write(report, msg, 2) != 2)
                    break;
                answer = true;
            }
        }
        j_socket_close(fd);
        close(report);
    }

    pid_t pid_ = -1;
    int report_ = -1;
    bool ready_ = false;
    Bytes delivered_;
};

// The default node ID of a process whose first interface is va.
Id default_id_of(pid_t pid) {
    uint32_t ip[10] = {};
    uint32_t bcast[10] = {};
    j_util_get_local_interfaces(ip, bcast, sizeof ip);
    Id id{1,
          1,
          0,
          0,
          0,
          0,
          static_cast<uint8_t>(pid & 0xFF),
          static_cast<uint8_t>((pid >> 8) & 0xFF)};
    std::memcpy(&id[2], &ip[0], 4);
    return id;
}

struct Try {
    uint8_t seq;
    Bytes cac;
};

// The acknowledged requests among the datagrams a watcher saw: packets from
// the given node that carry a CAC request.
std::vector<Try> tries_from(const std::vector<Bytes>& seen, const Id& sender) {
    std::vector<Try> out;
    for (const Bytes& d : seen) {
        Packet p = parsed(d);
        if (!p || id_of(p->j_src_id) != sender || tuple_data(p.get(), "ACM"))
            continue;
        if (auto cac = tuple_data(p.get(), "CAC"))
            out.push_back({p->j_seq, *cac});
    }
    return out;
}

// Answers name the requesting node, so the answer socket carries the sending
// socket's ID (the default IDs of sockets on one and on all interfaces differ
// when the first interface is not the one of the one-interface socket).
void same_node(int fd_out, int fd_in) {
    j_socket_set_id(fd_in, j_socket_get_id(fd_out));
}

void send_end(int fd_out) {
    Packet end = make_packet({{"end", {}}});
    j_socket_send(fd_out, end.get());
}

TEST(AcknowledgedSend, AnotherProcessOnAllInterfacesAnswersAndGetsThePacketOnce) {
    Node node(ChildSocket::AllInterfaces, false);
    ASSERT_TRUE(node.ready());
    Socket out(j_socket_open(0, 0, PORT));
    Socket in(j_socket_open(0, 0, PORT));
    const Id dest = default_id_of(node.pid());
    EXPECT_EQ(dest[2], 198);
    for (uint8_t value : {11, 12}) {
        Packet p = make_packet({{"dat", {value}}});
        EXPECT_EQ(j_socket_send_acked(out, in, p.get(), dest.data()), 1) << int{value};
    }
    EXPECT_EQ(j_socket_get_blocking(in), 1);
    send_end(out);
    // Each try went to both broadcast destinations: the second copy is a
    // repeat, answered again but not delivered again.
    EXPECT_EQ(node.finish(), (Bytes{11, 12}));
}

TEST(AcknowledgedSend, LostAnswerIsTriedAgainAndTheRepeatIsNotDeliveredTwice) {
    Node node(ChildSocket::AllInterfaces, true);
    ASSERT_TRUE(node.ready());
    RawPeer watcher(PORT);
    Socket out(j_socket_open(inet(ADDR_VA), inet(ADDR_BCAST), PORT));
    Socket in(j_socket_open(0, 0, PORT));
    same_node(out, in);
    j_socket_set_retry(out, 5, 150);
    const Id me = id_of(j_socket_get_id(out));
    Packet p = make_packet({{"dat", {21}}});
    EXPECT_EQ(j_socket_send_acked_str(out, in, p.get(),
                                      [&] {
                                          const Id d = default_id_of(node.pid());
                                          std::string s;
                                          for (int i = 0; i < 8; ++i)
                                              s += std::to_string(d[i]) + (i < 7 ? "." : "");
                                          return s;
                                      }()
                                          .c_str()),
              1);
    send_end(out);
    EXPECT_EQ(node.finish(), Bytes{21});
    const std::vector<Try> tries = tries_from(watcher.drain(100), me);
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_NE(tries[0].seq, tries[1].seq) << "each try has a new packet sequence number";
    EXPECT_EQ(tries[0].cac, tries[1].cac) << "and the same acknowledgement sequence";
    EXPECT_EQ(tries[0].cac[0], 0x00);
}

TEST(AcknowledgedSend, FirstTryIsAnsweredEvenWhenTheAnswerSocketWasNeverUsed) {
    Node node(ChildSocket::AllInterfaces, false);
    ASSERT_TRUE(node.ready());
    RawPeer watcher(PORT);
    Socket out(j_socket_open(inet(ADDR_VA), inet(ADDR_BCAST), PORT));
    Socket in(j_socket_open(0, 0, PORT)); // not bound yet
    same_node(out, in);
    ASSERT_EQ(j_socket_get_option(in, SOCKET_BOUND), 0);
    const Id me = id_of(j_socket_get_id(out));
    for (uint8_t value : {31, 32, 33}) {
        Packet p = make_packet({{"dat", {value}}});
        EXPECT_EQ(j_socket_send_acked(out, in, p.get(), default_id_of(node.pid()).data()), 1);
    }
    send_end(out);
    EXPECT_EQ(node.finish(), (Bytes{31, 32, 33}));
    EXPECT_EQ(tries_from(watcher.drain(100), me).size(), 3u) << "one try per send";
}

TEST(AcknowledgedSend, OneInterfaceSocketsTalkDirectly) {
    Node node(ChildSocket::OneInterface, false);
    ASSERT_TRUE(node.ready());
    Socket s(j_socket_open(inet(ADDR_VA), inet(ADDR_BCAST), PORT));
    ASSERT_EQ(j_socket_set_ipdest_str(s, ADDR_VB), 0);
    j_socket_set_option(s, SOCKET_BLOCKING, 0);
    const Id dest = default_id_of(node.pid());
    Id vb_dest = dest;
    const uint32_t vb = inet(ADDR_VB);
    std::memcpy(&vb_dest[2], &vb, 4); // the child's ID carries its own interface
    Packet p = make_packet({{"dat", {41}}});
    EXPECT_EQ(j_socket_send_acked(s, s, p.get(), vb_dest.data()), 1);
    EXPECT_EQ(j_socket_get_blocking(s), 0) << "non-blocking before, non-blocking after";
    send_end(s);
    EXPECT_EQ(node.finish(), Bytes{41});
}

class SilentNode : public ::testing::TestWithParam<int> {};

TEST_P(SilentNode, TriedAckRetryTimesThenEproto) {
    const int blocking = GetParam();
    RawPeer watcher(PORT);
    Socket out(j_socket_open(inet(ADDR_VA), inet(ADDR_BCAST), PORT));
    Socket in(j_socket_open(0, 0, PORT));
    same_node(out, in);
    j_socket_set_option(in, SOCKET_BLOCKING, blocking);
    j_socket_set_retry(out, 3, 30);
    const Id me = id_of(j_socket_get_id(out));
    const Id nobody{1, 1, 1, 1, 9, 9, 9, 9};
    Packet p = make_packet({{"dat", {1}}});
    errno = 0;
    EXPECT_EQ(j_socket_send_acked(out, in, p.get(), nobody.data()), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(j_socket_get_blocking(in), blocking);
    const std::vector<Try> tries = tries_from(watcher.drain(100), me);
    ASSERT_EQ(tries.size(), 3u);
    EXPECT_NE(tries[0].seq, tries[1].seq);
    EXPECT_NE(tries[1].seq, tries[2].seq);
    EXPECT_EQ(tries[0].cac, tries[1].cac);
    EXPECT_EQ(tries[1].cac, tries[2].cac);
}

INSTANTIATE_TEST_SUITE_P(BlockingModes, SilentNode, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param != 0 ? "Blocking" : "NonBlocking";
                         });

// ---- unicast answers reach the socket that receives ------------------------

// Two sockets of one process share a port: one only sends, the other takes
// the answers. Linux hands a unicast datagram to the socket bound last, so a
// sending socket that bound itself would take the answers away; whatever the
// order of first send and first receive, they must reach the receiving one.
enum class FirstUse { ReceiveFirst, SendFirst };

void PrintTo(FirstUse f, std::ostream* os) {
    *os << (f == FirstUse::ReceiveFirst ? "receive first" : "send first");
}

class UnicastAnswer : public ::testing::TestWithParam<FirstUse> {};

TEST_P(UnicastAnswer, ReachesTheReceivingSocketOfTheSamePort) {
    constexpr uint16_t UNICAST_PORT = PORT + 10;
    const Id node{1, 1, 9, 9, 9, 9, 9, 9};
    Socket in(j_socket_open(0, 0, UNICAST_PORT));
    Socket out(j_socket_open(0, 0, UNICAST_PORT));
    ASSERT_GE(in.fd(), 0);
    ASSERT_GE(out.fd(), 0);
    ASSERT_EQ(j_socket_set_retry(out, 3, 163), 0);
    Packet warm = make_packet({{"dat", {1}}});
    if (GetParam() == FirstUse::ReceiveFirst) {
        ASSERT_EQ(j_socket_select(in, 0), 0);
        ASSERT_EQ(j_socket_send(out, warm.get()), 1);
    } else {
        ASSERT_EQ(j_socket_send(out, warm.get()), 1);
        ASSERT_EQ(j_socket_select(in, 0), 0);
    }
    // The node's answer, sent by unicast to this host's port before the send
    // starts waiting: it lies in the queue of whichever socket got it.
    const uint8_t ack_seq = static_cast<uint8_t>(jorvanel::_get_socket(out)->last_ack_seq + 1);
    const Id me = id_of(j_socket_get_id(in));
    RawPeer node_socket(UNICAST_PORT + 1);
    ASSERT_TRUE(node_socket.send_to(
        ADDR_VA, UNICAST_PORT,
        frame(Header{.src = node, .seq = 1},
              payload(
                  {{"ACM", {}}, {"CAC", {0x01, ack_seq}}, {"CAD", Bytes(me.begin(), me.end())}}))));
    Packet p = make_packet({{"dat", {2}}});
    errno = 0;
    EXPECT_EQ(j_socket_send_acked(out, in, p.get(), node.data()), 1) << "errno " << errno;
}

INSTANTIATE_TEST_SUITE_P(Orders, UnicastAnswer,
                         ::testing::Values(FirstUse::ReceiveFirst, FirstUse::SendFirst),
                         [](const auto& info) {
                             return info.param == FirstUse::ReceiveFirst ? "ReceiveFirst"
                                                                         : "SendFirst";
                         });

// The same across processes: another program that only sends on the port
// must not take the unicast datagrams of this one's receiving socket.
TEST(UnicastAnswerAcrossProcesses, SendOnlySocketOfAnotherProcessTakesNothing) {
    constexpr uint16_t UNICAST_PORT = PORT + 20;
    Socket in(j_socket_open(0, 0, UNICAST_PORT));
    ASSERT_EQ(j_socket_set_option(in, SOCKET_BLOCKING, 0), 0);
    ASSERT_EQ(j_socket_select(in, 0), 0);
    int report[2];
    int hold[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(hold), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Opens a socket on the port, sends once, and holds it until the
        // parent closes its end of `hold`.
        close(report[0]);
        close(hold[1]);
        const int sender = j_socket_open(0, 0, UNICAST_PORT);
        Packet p = make_packet({{"dat", {7}}});
        const char ok = sender >= 0 && j_socket_send(sender, p.get()) == 1 ? READY : 'F';
        if (write(report[1], &ok, 1) != 1)
            _exit(1);
        char c;
        while (read(hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(report[1]);
    close(hold[0]);
    char c = 0;
    ASSERT_EQ(read(report[0], &c, 1), 1);
    close(report[0]);
    EXPECT_EQ(c, READY);
    // A datagram sent to this host's port by unicast.
    RawPeer peer(UNICAST_PORT + 1);
    ASSERT_TRUE(peer.send_to(ADDR_VA, UNICAST_PORT, frame(Header{}, payload({{"dat", {3}}}))));
    // The child's own broadcast arrives here too; the unicast one must follow.
    bool unicast_seen = false;
    while (!unicast_seen && j_socket_select(in, 2000) == 1) {
        Packet got(j_socket_recv(in, 0));
        unicast_seen = got != nullptr && tuple_data(got.get(), "dat") == Bytes{3};
    }
    EXPECT_TRUE(unicast_seen);
    close(hold[1]);
    int status = 0;
    waitpid(pid, &status, 0);
}

} // namespace
