// SPDX-License-Identifier: MIT
// Whole fragmented transfers with real datagrams between two processes of a
// private network namespace. The parent runs the library side under test on
// 198.51.100.1; a forked child plays the partner on 198.51.100.2, either with
// the library itself or as a scripted peer that reads, answers, withholds or
// sends fragments as the test tells it.
#include <gtest/gtest.h>

#include <ostream>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <libjorvanel/frag.h>
#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "_acktypes.h"
#include "_frag.h"
#include "_socket.h"

using namespace jorvanel;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr int PORT = 47311;
constexpr const char* ADDR_PARENT = "198.51.100.1";
constexpr const char* ADDR_CHILD = "198.51.100.2";
constexpr const char* ADDR_BCAST = "198.51.100.255";
constexpr uint8_t ID_PARENT[8] = {1, 1, 1, 1, 0, 0, 0, 1};
constexpr uint8_t ID_CHILD[8] = {1, 1, 1, 1, 0, 0, 0, 2};
constexpr uint8_t DATA_TYPE[2] = {0x1C, 0x2B};
constexpr uint8_t RAW_FRAGMENT = 0x02;
constexpr uint8_t RAW_LAST = 0x04;
constexpr uint8_t RAW_ACK_FRAGMENT = 0x03;
// Safety nets only: a working transfer ends long before.
constexpr auto TEST_DEADLINE = std::chrono::seconds(30);
constexpr char READY = 'R';
constexpr char DONE = 'D';

Bytes pattern(size_t len, unsigned salt = 0) {
    Bytes b(len);
    for (size_t i = 0; i < len; ++i)
        b[i] = static_cast<uint8_t>((i * 31 + i / 251 + salt) & 0xFF);
    return b;
}

// A one-interface node that talks only to the other address: bound to
// `self`, sending to `peer`, non-blocking, serving transfers, and bound at
// once so that nothing sent to it before its first receive is lost.
int open_node(const char* self, const char* peer, const uint8_t* id, uint8_t retries,
              uint32_t timeout_ms) {
    const int fd = j_socket_open(inet_addr(self), inet_addr(ADDR_BCAST), PORT);
    if (fd < 0)
        return -1;
    in_addr dest{};
    inet_aton(peer, &dest);
    if (j_socket_set_ipdest(fd, &dest) < 0 || j_socket_set_id(fd, id) < 0 ||
        j_socket_set_option(fd, SOCKET_BLOCKING, 0) < 0 ||
        j_socket_set_option(fd, SOCKET_FRAGMENTATION, 1) < 0 ||
        j_socket_set_retry(fd, retries, timeout_ms) < 0 || j_socket_select(fd, 0) < 0) {
        j_socket_close(fd);
        return -1;
    }
    return fd;
}

// ---- the two processes ---------------------------------------------------

// The child's end of the two pipes.
struct Channel {
    int ctl;    // read end: end of file means "stop"
    int report; // write end

    void say(char c) const { (void)!write(report, &c, 1); }
    void send_report(const Bytes& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(report, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    bool stop_requested() const {
        pollfd p{ctl, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
};

// A forked partner process. Its body returns the child's exit status.
class Peer {
  public:
    explicit Peer(const std::function<int(const Channel&)>& body) {
        int ctl[2];
        int rep[2];
        if (pipe(ctl) != 0 || pipe(rep) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ctl[1]);
            close(rep[0]);
            const int code = body(Channel{ctl[0], rep[1]});
            _exit(code);
        }
        close(ctl[0]);
        close(rep[1]);
        ctl_ = ctl[1];
        rep_ = rep[0];
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
        if (pid_ > 0)
            finish();
    }

    bool started() const { return pid_ > 0; }

    // True once the child has said `c`; waits at most `wait_ms`.
    bool heard(char c, int wait_ms) {
        pollfd p{rep_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return false;
        char got = 0;
        return read(rep_, &got, 1) == 1 && got == c;
    }

    // Tells the child to stop, collects its report and its exit status.
    Bytes finish() {
        Bytes out;
        if (ctl_ >= 0) {
            close(ctl_);
            ctl_ = -1;
        }
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(rep_, buf, sizeof buf)) > 0)
            out.insert(out.end(), buf, buf + n);
        close(rep_);
        int status = 0;
        waitpid(pid_, &status, 0);
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        pid_ = -1;
        return out;
    }
    int exit_code() const { return exit_code_; }

  private:
    pid_t pid_ = -1;
    int ctl_ = -1;
    int rep_ = -1;
    int exit_code_ = -1;
};

// ---- scripted partners (run in the child) --------------------------------

// A received fragment as the scripted receiver saw it.
struct Arrival {
    uint8_t seq;
    uint8_t cac;
    Bytes data;
};

// Reads one datagram into a parsed packet; null when none is there or it
// does not parse.
j_packet* read_packet(int fd) {
    uint8_t buf[SOCKET_RECV_BUFFER];
    const ssize_t n = j_socket_recv_raw(fd, buf, sizeof buf);
    if (n <= 0)
        return nullptr;
    j_packet* pkt = j_pkt_alloc();
    if (j_pkt_parse(pkt, buf, static_cast<size_t>(n)) < 0) {
        j_pkt_free(pkt);
        return nullptr;
    }
    return pkt;
}

// The first CAC tuple's two bytes, when there is such a tuple.
bool cac_of(const j_packet* pkt, uint8_t out[2]) {
    j_acl_tuple* cac = nullptr;
    if (j_acl_findfirst(pkt, ACL_TYPE_CAC, &cac) < 0 || cac->acl_len < 2)
        return false;
    out[0] = cac->acl_data[0];
    out[1] = cac->acl_data[1];
    return true;
}

bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

// Receives fragments addressed to the child and acknowledges them, except
// the first arrival of every part whose index is in `withheld`, and all of
// them when `silent`. Reports every arrival: sequence, CAC byte, length, data.
int scripted_receiver(const Channel& ch, std::set<size_t> withheld, bool silent) {
    const int fd = open_node(ADDR_CHILD, ADDR_PARENT, ID_CHILD, 10, 1000);
    if (fd < 0)
        return 2;
    ch.say(READY);
    Bytes report;
    size_t next_index = 0; // parts seen so far
    const auto deadline = Clock::now() + TEST_DEADLINE;
    while (!ch.stop_requested() && Clock::now() < deadline) {
        if (!wait_readable(fd, 5))
            continue;
        j_packet* pkt = read_packet(fd);
        if (pkt == nullptr)
            continue;
        uint8_t cac[2];
        j_acl_tuple* cad = nullptr;
        j_acl_tuple* data = j_acl_first(pkt);
        if (cac_of(pkt, cac) && j_acl_findfirst(pkt, ACL_TYPE_CAD, &cad) >= 0 &&
            cad->acl_len == 8 && std::memcmp(cad->acl_data, ID_CHILD, 8) == 0 && data != nullptr) {
            report.push_back(cac[1]);
            report.push_back(cac[0]);
            report.push_back(static_cast<uint8_t>(data->acl_len));
            report.insert(report.end(), data->acl_data, data->acl_data + data->acl_len);
            bool first_arrival = false;
            size_t index = next_index;
            if (cac[1] == static_cast<uint8_t>(next_index)) {
                first_arrival = true;
                ++next_index;
            } else {
                index = next_index - 1;
            }
            const bool withhold = silent || (first_arrival && withheld.count(index) != 0);
            if (!withhold)
                _send_ack(fd, pkt);
        }
        j_pkt_free(pkt);
    }
    ch.send_report(report);
    j_socket_close(fd);
    return 0;
}

// The library on the other end too: receives and acknowledges through its
// own receive path and reports every reassembled packet as a 4-byte length
// and the data.
int library_receiver(const Channel& ch) {
    const int fd = open_node(ADDR_CHILD, ADDR_PARENT, ID_CHILD, 10, 1000);
    if (fd < 0)
        return 2;
    ch.say(READY);
    Bytes report;
    const auto deadline = Clock::now() + TEST_DEADLINE;
    while (!ch.stop_requested() && Clock::now() < deadline) {
        j_socket_select(fd, 5);
        j_packet* pkt = j_socket_recv(fd, fd);
        if (pkt == nullptr)
            continue;
        j_acl_tuple* first = j_acl_first(pkt);
        if ((pkt->j_flags & PKT_MAY_FRAG) != 0 && first != nullptr &&
            std::memcmp(first->acl_type, DATA_TYPE, 2) == 0 &&
            std::memcmp(pkt->j_src_id, ID_PARENT, 8) == 0) {
            const auto len = static_cast<uint32_t>(first->acl_len);
            report.insert(report.end(), reinterpret_cast<const uint8_t*>(&len),
                          reinterpret_cast<const uint8_t*>(&len) + 4);
            report.insert(report.end(), first->acl_data, first->acl_data + len);
        }
        j_pkt_free(pkt);
    }
    ch.send_report(report);
    j_socket_close(fd);
    return 0;
}

// Sends `parts` fragments of 45 bytes to the parent (none marked last), each
// after the acknowledgement of the one before, waiting at most `ack_wait_ms`
// for each; says DONE and reports the number of acknowledgements.
int scripted_sender(const Channel& ch, int parts, int ack_wait_ms) {
    const int fd = open_node(ADDR_CHILD, ADDR_PARENT, ID_CHILD, 10, 1000);
    if (fd < 0)
        return 2;
    ch.say(READY);
    uint8_t acks = 0;
    for (int i = 0; i < parts; ++i) {
        j_packet* pkt = j_pkt_alloc();
        const Bytes data = pattern(FRAG_PART_SIZE, static_cast<unsigned>(i));
        const uint8_t cac[2] = {RAW_FRAGMENT, static_cast<uint8_t>(i)};
        j_acl_add(pkt, DATA_TYPE, data.data(), data.size(), 0);
        j_acl_add(pkt, ACL_TYPE_CAD, ID_PARENT, 8, 0);
        j_acl_add(pkt, ACL_TYPE_CAC, cac, 2, 0);
        j_socket_send(fd, pkt);
        j_pkt_free(pkt);
        bool answered = false;
        const auto until = Clock::now() + std::chrono::milliseconds(ack_wait_ms);
        while (!answered && Clock::now() < until) {
            if (!wait_readable(fd, 5))
                continue;
            j_packet* answer = read_packet(fd);
            uint8_t got[2];
            if (answer != nullptr && j_acl_findfirst(answer, ACL_TYPE_ACM, nullptr) >= 0 &&
                cac_of(answer, got) && got[0] == RAW_ACK_FRAGMENT && got[1] == cac[1])
                answered = true;
            if (answer != nullptr)
                j_pkt_free(answer);
        }
        if (!answered)
            break;
        ++acks;
    }
    ch.say(DONE);
    while (!ch.stop_requested())
        wait_readable(ch.ctl, 50);
    ch.send_report({acks});
    j_socket_close(fd);
    return 0;
}

// One fragment that a scripted sender sends: its sequence byte, its raw CAC
// byte, the data it carries and a pause before it goes out.
struct Step {
    uint8_t seq;
    uint8_t cac;
    unsigned salt;
    int pause_ms = 0;
};

// Sends each step's fragment to the parent once and waits up to
// `ack_wait_ms` for its answer; says DONE and reports one byte per step, 1
// when that step was answered.
int scripted_steps(const Channel& ch, const std::vector<Step>& steps, int ack_wait_ms) {
    const int fd = open_node(ADDR_CHILD, ADDR_PARENT, ID_CHILD, 10, 1000);
    if (fd < 0)
        return 2;
    ch.say(READY);
    Bytes answered;
    for (const Step& step : steps) {
        if (step.pause_ms > 0)
            j_util_sleepms(static_cast<unsigned long>(step.pause_ms));
        j_packet* pkt = j_pkt_alloc();
        const Bytes data = pattern(FRAG_PART_SIZE, step.salt);
        const uint8_t cac[2] = {step.cac, step.seq};
        j_acl_add(pkt, DATA_TYPE, data.data(), data.size(), 0);
        j_acl_add(pkt, ACL_TYPE_CAD, ID_PARENT, 8, 0);
        j_acl_add(pkt, ACL_TYPE_CAC, cac, 2, 0);
        j_socket_send(fd, pkt);
        j_pkt_free(pkt);
        uint8_t got_answer = 0;
        const auto until = Clock::now() + std::chrono::milliseconds(ack_wait_ms);
        while (got_answer == 0 && Clock::now() < until) {
            if (!wait_readable(fd, 5))
                continue;
            j_packet* answer = read_packet(fd);
            uint8_t got[2];
            if (answer != nullptr && j_acl_findfirst(answer, ACL_TYPE_ACM, nullptr) >= 0 &&
                cac_of(answer, got) && got[0] == (step.cac | 1) && got[1] == step.seq)
                got_answer = 1;
            if (answer != nullptr)
                j_pkt_free(answer);
        }
        answered.push_back(got_answer);
    }
    ch.say(DONE);
    while (!ch.stop_requested())
        wait_readable(ch.ctl, 50);
    ch.send_report(answered);
    j_socket_close(fd);
    return 0;
}

// ---- the parent's side ----------------------------------------------------

// Keeps receiving on `fd` (time-outs and acknowledgements run there) until
// the send is no longer ACTIVE; its final status, or -2 at the safety net.
int drive_send(int fd, int ticket) {
    const auto deadline = Clock::now() + TEST_DEADLINE;
    while (Clock::now() < deadline) {
        const int status = j_socket_get_send_status(ticket);
        if (status != FRAG_ACTIVE)
            return status;
        j_socket_select(fd, 5);
        if (j_packet* p = j_socket_recv(fd, fd))
            j_pkt_free(p);
    }
    return -2;
}

// Receives on `fd` (answers through `fd_out`) until `done` holds.
bool drive_receive(int fd, int fd_out, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + TEST_DEADLINE;
    while (Clock::now() < deadline) {
        if (done())
            return true;
        j_socket_select(fd, 5);
        if (j_packet* p = j_socket_recv(fd, fd_out))
            j_pkt_free(p);
    }
    return false;
}

std::vector<Arrival> arrivals_of(const Bytes& report) {
    std::vector<Arrival> out;
    size_t pos = 0;
    while (pos + 3 <= report.size()) {
        Arrival a{report[pos], report[pos + 1], {}};
        const size_t len = report[pos + 2];
        pos += 3;
        if (pos + len > report.size())
            break;
        a.data.assign(report.begin() + static_cast<long>(pos),
                      report.begin() + static_cast<long>(pos + len));
        pos += len;
        out.push_back(a);
    }
    return out;
}

// The distinct parts of one transfer in order, and how often each arrived.
// An arrival is a new part when it carries the next sequence byte, a resend
// when it carries the one before; anything else is a stray.
struct Parts {
    std::vector<Arrival> parts;
    std::vector<int> copies;
    int strays = 0;
};

Parts parts_of(const std::vector<Arrival>& arrivals) {
    Parts out;
    for (const Arrival& a : arrivals) {
        const size_t n = out.parts.size();
        if (a.seq == static_cast<uint8_t>(n)) {
            out.parts.push_back(a);
            out.copies.push_back(1);
        } else if (n > 0 && a.seq == static_cast<uint8_t>(n - 1) &&
                   a.data == out.parts[n - 1].data) {
            ++out.copies[n - 1];
        } else {
            ++out.strays;
        }
    }
    return out;
}

std::vector<Bytes> deliveries_of(const Bytes& report) {
    std::vector<Bytes> out;
    size_t pos = 0;
    while (pos + 4 <= report.size()) {
        uint32_t len = 0;
        std::memcpy(&len, &report[pos], 4);
        pos += 4;
        if (pos + len > report.size())
            break;
        out.emplace_back(report.begin() + static_cast<long>(pos),
                         report.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    return out;
}

class Transfer : public ::testing::Test {
  protected:
    void TearDown() override {
        while (j_frag* f = TAILQ_FIRST(&j_allfrags)) {
            j_frag_abort(f->partner_address);
            j_frag_delete(f->partner_address);
        }
        if (fd_ >= 0)
            j_socket_close(fd_);
    }

    // The parent's node; opened before the child so that it is bound when
    // the child first speaks.
    int node(uint8_t retries, uint32_t timeout_ms) {
        fd_ = open_node(ADDR_PARENT, ADDR_CHILD, ID_PARENT, retries, timeout_ms);
        EXPECT_GE(fd_, 0) << "cannot open the test node";
        return fd_;
    }

    int fd_ = -1;
};

// ---- sending through the library, seen by a scripted receiver -------------

struct CutCase {
    uint32_t len;
    size_t parts;
    size_t last_size;
};

// Rows print as what they test, not as raw bytes.
void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.len << " bytes";
}

class SentParts : public Transfer, public ::testing::WithParamInterface<CutCase> {};

TEST_P(SentParts, GoOutOneByOneWithSequenceBytesFromZero) {
    const CutCase c = GetParam();
    const int fd = node(5, 500);
    Peer peer([](const Channel& ch) { return scripted_receiver(ch, {}, false); });
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(peer.heard(READY, 5000));

    const Bytes data = pattern(c.len);
    const int ticket =
        j_socket_send_buffer(fd, fd, c.len ? data.data() : nullptr, c.len, ID_CHILD, DATA_TYPE);
    ASSERT_GT(ticket, 1);
    EXPECT_EQ(drive_send(fd, ticket), FRAG_FINISHED);

    const Parts got = parts_of(arrivals_of(peer.finish()));
    EXPECT_EQ(peer.exit_code(), 0);
    EXPECT_EQ(got.strays, 0);
    ASSERT_EQ(got.parts.size(), c.parts);
    Bytes joined;
    for (size_t i = 0; i < got.parts.size(); ++i) {
        SCOPED_TRACE("part " + std::to_string(i));
        const bool last = i + 1 == c.parts;
        EXPECT_EQ(got.parts[i].seq, static_cast<uint8_t>(i));
        EXPECT_EQ(got.parts[i].cac, last ? RAW_LAST : RAW_FRAGMENT);
        EXPECT_EQ(got.parts[i].data.size(), last ? c.last_size : FRAG_PART_SIZE);
        joined.insert(joined.end(), got.parts[i].data.begin(), got.parts[i].data.end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(j_socket_delete_send_context(ticket), 1);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SentParts,
                         ::testing::Values(CutCase{2500, 56, 25}, CutCase{45, 1, 45},
                                           CutCase{46, 2, 1}, CutCase{0, 1, 0},
                                           // more than 256 parts: the sequence byte wraps
                                           CutCase{300 * 45 + 7, 301, 7}),
                         [](const auto& info) { return "len" + std::to_string(info.param.len); });

TEST_F(Transfer, WithheldAcknowledgementsAreWaitedForAndThePartsResent) {
    const int fd = node(3, 60);
    // 1000 bytes: parts 0 to 22; the first answer to parts 0, 3, 10 and 22
    // (the last) is withheld.
    const std::set<size_t> withheld = {0, 3, 10, 22};
    Peer peer([&](const Channel& ch) { return scripted_receiver(ch, withheld, false); });
    ASSERT_TRUE(peer.heard(READY, 5000));

    const Bytes data = pattern(1000);
    const int ticket = j_socket_send_buffer(fd, fd, data.data(), 1000, ID_CHILD, DATA_TYPE);
    ASSERT_GT(ticket, 1);
    EXPECT_EQ(drive_send(fd, ticket), FRAG_FINISHED);

    const Parts got = parts_of(arrivals_of(peer.finish()));
    EXPECT_EQ(got.strays, 0);
    ASSERT_EQ(got.parts.size(), 23u);
    Bytes joined;
    for (size_t i = 0; i < got.parts.size(); ++i) {
        if (withheld.count(i) != 0) {
            EXPECT_GE(got.copies[i], 2) << "part " << i << " must have been resent";
        }
        joined.insert(joined.end(), got.parts[i].data.begin(), got.parts[i].data.end());
    }
    EXPECT_EQ(joined, data);
}

TEST_F(Transfer, SilentReceiverGetsTheFirstPartPlusAckRetryResendsThenTheSendIsAborted) {
    const int fd = node(3, 30);
    Peer peer([](const Channel& ch) { return scripted_receiver(ch, {}, true); });
    ASSERT_TRUE(peer.heard(READY, 5000));

    const Bytes data = pattern(100);
    const int ticket = j_socket_send_buffer(fd, fd, data.data(), 100, ID_CHILD, DATA_TYPE);
    ASSERT_GT(ticket, 1);
    EXPECT_EQ(drive_send(fd, ticket), FRAG_ABORTED);
    EXPECT_EQ(j_socket_get_send_status(ticket), FRAG_ABORTED);

    const std::vector<Arrival> arrivals = arrivals_of(peer.finish());
    ASSERT_EQ(arrivals.size(), 4u);
    for (const Arrival& a : arrivals) {
        EXPECT_EQ(a.seq, 0);
        EXPECT_EQ(a.data, Bytes(data.begin(), data.begin() + FRAG_PART_SIZE));
    }
    EXPECT_EQ(j_socket_delete_send_context(ticket), 1);
    EXPECT_EQ(j_socket_get_send_status(ticket), -1);
}

TEST_F(Transfer, FinishedSendRefusesANewSendToThatNodeUntilReleased) {
    const int fd = node(5, 500);
    Peer peer([](const Channel& ch) { return scripted_receiver(ch, {}, false); });
    ASSERT_TRUE(peer.heard(READY, 5000));

    const Bytes data = pattern(100);
    const int first = j_socket_send_buffer(fd, fd, data.data(), 100, ID_CHILD, DATA_TYPE);
    ASSERT_GT(first, 1);
    ASSERT_EQ(drive_send(fd, first), FRAG_FINISHED);

    errno = 0;
    EXPECT_EQ(j_socket_send_buffer(fd, fd, data.data(), 100, ID_CHILD, DATA_TYPE), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(j_socket_get_send_status(first), FRAG_FINISHED);

    ASSERT_EQ(j_socket_delete_send_context(first), 1);
    const int second = j_socket_send_buffer(fd, fd, data.data(), 100, ID_CHILD, DATA_TYPE);
    ASSERT_GT(second, 1);
    EXPECT_NE(second, first);
    EXPECT_EQ(drive_send(fd, second), FRAG_FINISHED);
    peer.finish();
}

// ---- library to library ---------------------------------------------------

class Delivered : public Transfer, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Delivered, BufferArrivesWholeAsOnePacket) {
    const uint32_t len = GetParam();
    const int fd = node(5, 500);
    Peer peer(library_receiver);
    ASSERT_TRUE(peer.heard(READY, 5000));

    const Bytes data = pattern(len, 3);
    const int ticket = j_socket_send_buffer(fd, fd, data.data(), len, ID_CHILD, DATA_TYPE);
    ASSERT_GT(ticket, 1);
    EXPECT_EQ(drive_send(fd, ticket), FRAG_FINISHED);

    const std::vector<Bytes> got = deliveries_of(peer.finish());
    EXPECT_EQ(peer.exit_code(), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], data);
}

// 300 parts and more: the sequence byte wraps on both ends.
INSTANTIATE_TEST_SUITE_P(Sizes, Delivered, ::testing::Values(2500u, 46u, 45u, 0u, 300u * 45 + 1),
                         [](const auto& info) { return "len" + std::to_string(info.param); });

TEST_F(Transfer, FileArrivesByteForByte) {
    const std::string path =
        ::testing::TempDir() + "frag_send_file_" + std::to_string(getpid()) + ".bin";
    const Bytes data = pattern(300 * 1024 + 17, 9);
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        std::fclose(f);
    }
    const int fd = node(5, 500);
    Peer peer(library_receiver);
    ASSERT_TRUE(peer.heard(READY, 5000));

    const int ticket = j_socket_send_file(fd, fd, path.c_str(), ID_CHILD, DATA_TYPE);
    std::remove(path.c_str()); // the engine holds its own copy
    ASSERT_GT(ticket, 1);
    EXPECT_EQ(drive_send(fd, ticket), FRAG_FINISHED);

    const std::vector<Bytes> got = deliveries_of(peer.finish());
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), data.size());
    EXPECT_TRUE(got[0] == data);
}

// ---- receiving through the library from a scripted sender ------------------

TEST_F(Transfer, SenderThatStopsMidwayIsGivenUpByTheReceiversInactivityTimeOut) {
    const int fd = node(2, 30);
    Peer peer([](const Channel& ch) { return scripted_sender(ch, 3, 2000); });
    ASSERT_TRUE(peer.heard(READY, 5000));

    bool sender_done = false;
    ASSERT_TRUE(drive_receive(fd, fd, [&] {
        sender_done = sender_done || peer.heard(DONE, 0);
        return sender_done &&
               j_frag_get_status(ID_CHILD, FRAG_STATEFLAG) == static_cast<int>(FRAG_ABORTED);
    }));
    const j_frag* frag = j_frag_get_frag(ID_CHILD);
    ASSERT_NE(frag, nullptr);
    EXPECT_EQ(j_frag_get_status(ID_CHILD, FRAG_ROLEFLAG), FRAG_RECEIVER);
    EXPECT_EQ(frag->current_position, 3u * FRAG_PART_SIZE);
    uint8_t* kept = nullptr;
    EXPECT_EQ(j_frag_get_data(ID_CHILD, &kept), 0);
    EXPECT_EQ(kept, nullptr);

    const Bytes report = peer.finish();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0], 3) << "every part was acknowledged while the transfer ran";
    EXPECT_EQ(j_frag_delete(ID_CHILD), 1);
}

// Receives on `fd` until `done` holds, keeping every reassembled packet's data.
std::vector<Bytes> collect_deliveries(int fd, const std::function<bool()>& done) {
    std::vector<Bytes> got;
    const auto deadline = Clock::now() + TEST_DEADLINE;
    while (Clock::now() < deadline && !done()) {
        j_socket_select(fd, 5);
        j_packet* p = j_socket_recv(fd, fd);
        if (p == nullptr)
            continue;
        const j_acl_tuple* first = j_acl_first(p);
        if ((p->j_flags & PKT_MAY_FRAG) != 0 && first != nullptr)
            got.emplace_back(first->acl_data, first->acl_data + first->acl_len);
        j_pkt_free(p);
    }
    return got;
}

Bytes joined(std::initializer_list<unsigned> salts) {
    Bytes out;
    for (unsigned salt : salts) {
        const Bytes part = pattern(FRAG_PART_SIZE, salt);
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The sender missed the answer to its last part and sends it again: the
// repeat is answered, so the sender can finish, and the data are not handed
// to the application a second time.
TEST_F(Transfer, RepeatedLastPartIsAnsweredAgainButDeliveredOnce) {
    const int fd = node(10, 1000);
    Peer peer([](const Channel& ch) {
        return scripted_steps(ch, {{0, RAW_FRAGMENT, 1}, {1, RAW_LAST, 2}, {1, RAW_LAST, 2, 50}},
                              2000);
    });
    ASSERT_TRUE(peer.heard(READY, 5000));
    bool sender_done = false;
    const auto got = collect_deliveries(fd, [&] {
        sender_done = sender_done || peer.heard(DONE, 0);
        return sender_done;
    });
    ASSERT_EQ(got.size(), 1u) << "the transfer is delivered exactly once";
    EXPECT_TRUE(got[0] == joined({1, 2}));
    EXPECT_EQ(peer.finish(), (Bytes{1, 1, 1})) << "every part, the repeat too, is answered";
    EXPECT_EQ(j_frag_get_frag(ID_CHILD), nullptr);
}

// A part from the middle of a transfer the receiver does not know (here:
// after the receiver gave the transfer up) starts nothing and is not
// answered, so its sender cannot take its data for delivered; a new transfer
// from the same node, starting at part 0, then goes through.
TEST_F(Transfer, GivenUpTransferNeitherAnswersStrayPartsNorBlocksTheNextTransfer) {
    const int fd = node(2, 30);
    Peer peer([](const Channel& ch) {
        return scripted_steps(ch,
                              {{0, RAW_FRAGMENT, 1},
                               {1, RAW_FRAGMENT, 2},
                               {2, RAW_LAST, 3, 400}, // after the receiver's time-out
                               {0, RAW_FRAGMENT, 4},
                               {1, RAW_LAST, 5}},
                              300);
    });
    ASSERT_TRUE(peer.heard(READY, 5000));
    bool sender_done = false;
    const auto got = collect_deliveries(fd, [&] {
        sender_done = sender_done || peer.heard(DONE, 0);
        return sender_done;
    });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == joined({4, 5}));
    EXPECT_EQ(peer.finish(), (Bytes{1, 1, 0, 1, 1}));
}

// Sequence bytes wrap after 256 parts. When the answer to part 255 is lost,
// its repeat arrives while the receiver already expects part 0 again: it is
// the previous part and is answered once more, and the transfer goes on.
TEST_F(Transfer, RepeatOfPart255AfterTheWrapIsAnsweredAgain) {
    const int fd = node(10, 1000);
    Peer peer([](const Channel& ch) {
        std::vector<Step> steps;
        for (unsigned i = 0; i < 256; ++i)
            steps.push_back({static_cast<uint8_t>(i), RAW_FRAGMENT, i});
        steps.push_back({255, RAW_FRAGMENT, 255}); // its answer was lost
        steps.push_back({0, RAW_LAST, 256});
        return scripted_steps(ch, steps, 2000);
    });
    ASSERT_TRUE(peer.heard(READY, 5000));
    bool sender_done = false;
    const auto got = collect_deliveries(fd, [&] {
        sender_done = sender_done || peer.heard(DONE, 0);
        return sender_done;
    });
    Bytes want;
    for (unsigned salt = 0; salt <= 256; ++salt) {
        const Bytes part = pattern(FRAG_PART_SIZE, salt);
        want.insert(want.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == want);
    const Bytes answered = peer.finish();
    ASSERT_EQ(answered.size(), 258u);
    EXPECT_EQ(answered[256], 1) << "the repeat of part 255 is answered";
    EXPECT_EQ(std::count(answered.begin(), answered.end(), 1), 258) << "every part is answered";
}

// A receive call without a way to answer: no transfer is started, nothing is
// sent and nothing crashes.
class NoAnswerSocket : public Transfer, public ::testing::WithParamInterface<bool> {};

TEST_P(NoAnswerSocket, FirstFragmentStartsNoTransfer) {
    const int fd = node(2, 30);
    int fd_out = 0;
    if (GetParam()) { // a socket that was open once and is closed now
        fd_out = j_socket_open(inet_addr(ADDR_PARENT), inet_addr(ADDR_BCAST), PORT + 1);
        ASSERT_GE(fd_out, 0);
        j_socket_close(fd_out);
    }
    Peer peer([](const Channel& ch) { return scripted_sender(ch, 1, 300); });
    ASSERT_TRUE(peer.heard(READY, 5000));
    ASSERT_TRUE(drive_receive(fd, fd_out, [&] { return peer.heard(DONE, 0); }));

    errno = 0;
    EXPECT_EQ(j_frag_get_frag(ID_CHILD), nullptr);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    const Bytes report = peer.finish();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0], 0) << "nothing may be answered";
}

INSTANTIATE_TEST_SUITE_P(Answers, NoAnswerSocket, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "ClosedSocket" : "HandleZero");
                         });

// ---- a transfer outliving its socket ----------------------------------------

TEST_F(Transfer, SendOutlivingItsSocketSendsNothingAndKeepsADefaultBudget) {
    const int fd = node(4, 30);
    const Bytes data = pattern(100);
    const int ticket = j_socket_send_buffer(fd, fd, data.data(), 100, ID_CHILD, DATA_TYPE);
    ASSERT_GT(ticket, 1);
    ASSERT_EQ(j_socket_close(fd), 0);
    fd_ = -1;

    errno = 0;
    EXPECT_EQ(j_frag_next_part(ID_CHILD), -1); // the resend has no way out
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(j_frag_get_frag(ID_CHILD)->retries, 3);
    j_frag_acked(ID_CHILD);
    EXPECT_EQ(j_frag_next_part(ID_CHILD), -1); // neither has a new part
    EXPECT_EQ(j_frag_get_frag(ID_CHILD)->retries, SOCKET_DEFAULT_RETRIES);
    EXPECT_EQ(j_socket_get_send_status(ticket), FRAG_ACTIVE);
    EXPECT_EQ(j_socket_delete_send_context(ticket), 1);
}

} // namespace
