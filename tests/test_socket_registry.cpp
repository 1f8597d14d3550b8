// SPDX-License-Identifier: MIT
// Socket registry and configuration: opening on all or one interface, the
// default node ID, every setter and getter with its own failure codes, the
// option bits and their side effects, closing, and the printed description.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <libjorvanel/filter.h>

#include "_socket.h"
#include "test_socket_support.h"

using namespace socket_test;

namespace {

constexpr int PORT = 7100;
constexpr int NO_SOCKET = 4321; // a handle that names no socket

struct Interfaces {
    uint32_t ip[10] = {};
    uint32_t bcast[10] = {};
    int count = 0;
    Interfaces() { count = j_util_get_local_interfaces(ip, bcast, sizeof ip); }
};

// Builds the ID a freshly opened socket is expected to carry. Bytes 0 and 1 are 1, bytes 2 to 5
// are the IPv4 address, and bytes 6 and 7 are the low and next byte of the process id. For
// example, pid 0x1234 gives 0x34 and 0x12. An address of 0 leaves bytes 2 to 5 zero.
Id default_id(uint32_t addr_net) {
    const auto pid = static_cast<uint32_t>(getpid());
    Id id{1, 1, 0, 0, 0, 0, static_cast<uint8_t>(pid & 0xFF), static_cast<uint8_t>(pid >> 8)};
    // The address is copied as it lies in memory, so a network-order value puts its first dotted
    // octet at id[2].
    std::memcpy(&id[2], &addr_net, 4);
    return id;
}

std::string dotted(const uint8_t* four) {
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += std::to_string(four[i]) + (i < 3 ? "." : "");
    return out;
}

// The destination as dotted text, through the getter (which the caller frees).
std::string dest(int fd, int i) {
    // A null result becomes the text "none", so a failed getter fails the string comparison
    // instead of crashing, and nothing is freed.
    uint8_t* b = j_socket_get_ipdest(fd, i);
    if (b == nullptr)
        return "none";
    std::string s = dotted(b);
    std::free(b);
    return s;
}

std::string src(int fd) {
    uint8_t* b = j_socket_get_ipsrc(fd);
    if (b == nullptr)
        return "none";
    std::string s = dotted(b);
    std::free(b);
    return s;
}

// With address and broadcast both 0, the socket takes every interface found. The test checks the
// defaults: 10 retries, timeout 163, blocking and broadcast on with no other option bit set, a
// descriptor without O_NONBLOCK, an ID from the first interface, and a location of 44 zero bytes.
TEST(SocketOpen, AllInterfacesBroadcastWithDefaults) {
    Interfaces ifs;
    ASSERT_EQ(ifs.count, 2) << "the test namespace has the veth pair va, vb";
    Socket s(j_socket_open(0, 0, PORT));
    ASSERT_GE(s.fd(), 0);
    EXPECT_EQ(j_socket_get_num_interfaces(s), 2);
    EXPECT_EQ(dest(s, 0), ADDR_BCAST);
    EXPECT_EQ(dest(s, 1), ADDR_BCAST);
    EXPECT_EQ(src(s), "0.0.0.0");
    EXPECT_EQ(j_socket_get_port(s), PORT);
    EXPECT_EQ(j_socket_get_retry(s), 10);
    EXPECT_EQ(j_socket_get_timeout(s), 163u);
    EXPECT_EQ(j_socket_get_blocking(s), 1);
    EXPECT_EQ(j_socket_get_broadcast(s), 1);
    // The 0x7F mask asks for the low seven option bits at once, so any extra default bit would
    // show up here.
    EXPECT_EQ(j_socket_get_option(s, 0x7F), SOCKET_BLOCKING | SOCKET_BROADCAST);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    // The default ID takes its address bytes from the first interface the discovery utility lists.
    EXPECT_EQ(id_of(j_socket_get_id(s)), default_id(ifs.ip[0]));
    // id[2] is the first octet of the first interface address, 198 in the test namespace, as the
    // describe test's recv_from line shows.
    EXPECT_EQ(id_of(j_socket_get_id(s))[2], 198);
    const uint8_t* loc = j_socket_get_loc(s);
    EXPECT_EQ(Bytes(loc, loc + 44), Bytes(44, 0));
}

// The default ID depends only on the interfaces and the process id, so a different port gives the
// same ID.
TEST(SocketOpen, TwoSocketsOnTheSameInterfacesShareTheDefaultId) {
    Socket a(j_socket_open(0, 0, PORT));
    Socket b(j_socket_open(0, 0, PORT + 1));
    EXPECT_EQ(id_of(j_socket_get_id(a)), id_of(j_socket_get_id(b)));
}

// A given address and broadcast make a one-interface socket that binds to that address and sends
// to that broadcast; the ID takes the given address.
TEST(SocketOpen, OneInterfaceBindsItsAddressAndBroadcastsOnItsNet) {
    Socket s(j_socket_open(inet(ADDR_VA), inet(ADDR_BCAST), PORT));
    ASSERT_GE(s.fd(), 0);
    EXPECT_EQ(j_socket_get_num_interfaces(s), 1);
    EXPECT_EQ(dest(s, 0), ADDR_BCAST);
    EXPECT_EQ(src(s), ADDR_VA);
    EXPECT_EQ(id_of(j_socket_get_id(s)), default_id(inet(ADDR_VA)));
}

// A nonzero broadcast alone is enough for the one-interface path. The source stays any-address and
// the ID's address bytes stay zero.
TEST(SocketOpen, BroadcastAloneTakesTheOneInterfaceBranch) {
    Socket s(j_socket_open(0, inet(ADDR_BCAST), PORT));
    EXPECT_EQ(j_socket_get_num_interfaces(s), 1);
    EXPECT_EQ(dest(s, 0), ADDR_BCAST);
    EXPECT_EQ(src(s), "0.0.0.0");
    EXPECT_EQ(id_of(j_socket_get_id(s)), default_id(0));
}

// Checks made in a child process inside a namespace of its own that has no
// interface but loopback; each failed check sets one bit of the exit status.
int without_interfaces() {
    // Each failed check sets its own bit. Setup failures return 0x80 at once without running the
    // remaining checks.
    int failed = 0;
    const auto check = [&failed](bool ok, int bit) {
        if (!ok)
            failed |= 1 << bit;
    };
    // A new network namespace starts with only loopback, and loopback is down. This needs the
    // privilege to unshare; without it the child reports setup failure.
    if (unshare(CLONE_NEWNET) != 0)
        return 0x80;
    // Loopback down: discovery itself fails.
    errno = 0;
    // With loopback down, interface discovery fails and open reports EINVAL.
    check(j_socket_open(0, 0, PORT) == -1 && errno == EINVAL, 0);
    if (std::system("ip link set lo up") != 0)
        return 0x80;
    // Loopback up: discovery succeeds and finds no interface.
    const int fd = j_socket_open(0, 0, PORT);
    check(fd >= 0, 1);
    check(j_socket_get_num_interfaces(fd) == 0, 2);
    check(id_of(j_socket_get_id(fd)) == default_id(0), 3);
    // Turning broadcast on reports success even with no interface to take a broadcast address
    // from, and the count stays 0.
    check(j_socket_set_option(fd, SOCKET_BROADCAST, 1) == 0 &&
              j_socket_get_num_interfaces(fd) == 0 && j_socket_get_broadcast(fd) == 1,
          4);
    // set_ipdest_all returns the interface count, which is 0 here.
    check(j_socket_set_ipdest_all(fd) == 0, 5);
    Packet p = make_packet({{"dat", {1}}});
    errno = 0;
    // With no destination at all, a send fails with EDESTADDRREQ.
    check(j_socket_send(fd, p.get()) == -1 && errno == EDESTADDRREQ, 6);
    // A unicast destination is stored even with zero interfaces. Turning broadcast off then keeps
    // it rather than replacing it.
    j_socket_set_ipdest_str(fd, "127.0.0.1");
    check(j_socket_set_option(fd, SOCKET_BROADCAST, 0) == 0 && dest(fd, 0) == "127.0.0.1" &&
              j_socket_get_broadcast(fd) == 0,
          7);
    // Closed explicitly because the child leaves through _exit.
    j_socket_close(fd);
    return failed;
}

TEST(SocketOpen, NoInterfaceFoundLeavesDestinationsAndIdAddressEmpty) {
    // The unshare happens in a child so the test process keeps its namespace. _exit skips atexit
    // handlers and stdio flushing in the forked copy of the test binary.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(without_interfaces());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The exit status carries the failed-check bits, so a nonzero value names which checks failed.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

// The returned handle is the descriptor itself. fcntl F_GETFD returning 0 shows it is open, and
// close then makes the registry forget it.
TEST(SocketOpen, HandleIsTheDescriptorAndCloseEndsIt) {
    const int fd = j_socket_open(0, 0, PORT);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), 0); // an open descriptor
    EXPECT_EQ(j_socket_close(fd), 0);
    errno = 0;
    // A second close finds no socket and reports EINVAL, not a system error.
    EXPECT_EQ(j_socket_close(fd), -1);
    EXPECT_EQ(errno, EINVAL);
    // Getters on a closed handle give their failure value; for the port that is 0xFFFF.
    EXPECT_EQ(j_socket_get_port(fd), 0xFFFF);
}

// Every operation on a handle that names no socket, with its own code.
struct NoSocketRow {
    const char* name;
    // Each row wraps one library call so that results of every type compare as long.
    std::function<long()> call;
    // Stored as long so that 0xFFFFFFFF from the timeout getter fits beside the -1 results.
    long result;
    int err;
};

// Maps pointer results to -1 for null and 0 otherwise, so pointer getters fit the same rows.
long ptr(const void* p) {
    return p == nullptr ? -1 : 0;
}

// The packet and acknowledgement sequence numbers a new socket starts from
// must not be guessable, or a forger answers an acknowledged send for a node
// that is not there. Ten processes forked from this one (which opens no
// socket first) must not start alike, as they all would from an unseeded
// rand(). Two random bytes in ten processes coincide by chance once in about
// 1 500 runs, so one coincidence is allowed; a second is one in millions.
TEST(SocketOpen, CountersStartRandomlyInEveryProcess) {
    constexpr int PROCESSES = 10;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    for (int i = 0; i < PROCESSES; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // Each child opens its own socket and reads the two starting counters through the internal
        // registry accessor.
        if (pid == 0) {
            const int fd = j_socket_open(0, 0, PORT);
            const j_socket* sock = jorvanel::_get_socket(fd);
            uint8_t start[2] = {0, 0};
            if (sock != nullptr) {
                start[0] = sock->last_seq;
                start[1] = sock->last_ack_seq;
            }
            // A child that found no socket or wrote short exits 1, which the parent's wait loop
            // reports.
            const bool ok = sock != nullptr && write(fds[1], start, 2) == 2;
            _exit(ok ? 0 : 1);
        }
    }
    // The parent closes its write end so that a read after every child has died returns end of
    // file instead of blocking. Each two-byte write is below PIPE_BUF, so it arrives whole.
    close(fds[1]);
    std::set<std::pair<uint8_t, uint8_t>> starts;
    int ack_starts_at_199 = 0;
    for (int i = 0; i < PROCESSES; ++i) {
        uint8_t start[2];
        ASSERT_EQ(read(fds[0], start, 2), 2);
        starts.insert({start[0], start[1]});
        ack_starts_at_199 += start[1] == 199 ? 1 : 0;
    }
    close(fds[0]);
    for (int i = 0; i < PROCESSES; ++i) {
        int status = 0;
        wait(&status);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Ten pairs with at most one coincidence leave at least nine distinct starts.
    EXPECT_GE(starts.size(), static_cast<size_t>(PROCESSES - 1));
    // Fails only when the acknowledgement counter of all ten processes starts at 199.
    EXPECT_LT(ack_starts_at_199, PROCESSES);
}

TEST(SocketErrors, HandleThatNamesNoSocket) {
    const in_addr a{inet(ADDR_VA)};
    const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t loc[44] = {};
    const uint8_t type[2] = {0x66, 0x66};
    uint8_t buf[16] = {};
    Packet p = make_packet({{"dat", {1}}});
    // Forty-four zeros in dotted form is a well-formed location, so only the bad handle can make
    // set_loc_str fail.
    const std::string loc44 = [] {
        std::string s = "0";
        for (int i = 1; i < 44; ++i)
            s += ".0";
        return s;
    }();
    // The rows show that failure codes differ per operation: close, options and the sends give
    // EINVAL, while most setters, address getters and receives give EBADF. Failure values differ
    // too: 0xFFFF for the port, 255 for the sequence, 0xFFFFFFFF for the timeout.
    const int bad = NO_SOCKET;
    const std::vector<NoSocketRow> rows = {
        {"close", [&] { return long{j_socket_close(bad)}; }, -1, EINVAL},
        {"set_num_interfaces", [&] { return long{j_socket_set_num_interfaces(bad, 1)}; }, -1,
         EBADF},
        {"set_ipdest", [&] { return long{j_socket_set_ipdest(bad, &a)}; }, -1, EBADF},
        {"set_ipdest_str", [&] { return long{j_socket_set_ipdest_str(bad, ADDR_VA)}; }, -1, EBADF},
        {"set_ipdest_all", [&] { return long{j_socket_set_ipdest_all(bad)}; }, -1, EINVAL},
        {"set_ipsrc_all", [&] { return long{j_socket_set_ipsrc_all(bad)}; }, -1, EBADF},
        {"set_ipsrc", [&] { return long{j_socket_set_ipsrc(bad, &a)}; }, -1, EBADF},
        {"set_ipsrc_str", [&] { return long{j_socket_set_ipsrc_str(bad, ADDR_VA)}; }, -1, EBADF},
        {"set_id", [&] { return long{j_socket_set_id(bad, id)}; }, -1, EBADF},
        {"set_id_str", [&] { return long{j_socket_set_id_str(bad, "5.6.7.8")}; }, -1, EBADF},
        {"set_loc", [&] { return long{j_socket_set_loc(bad, loc)}; }, -1, EBADF},
        {"set_loc_str", [&] { return long{j_socket_set_loc_str(bad, loc44.c_str())}; }, -1, EBADF},
        {"set_option", [&] { return long{j_socket_set_option(bad, SOCKET_AUTOACK, 1)}; }, -1,
         EINVAL},
        {"get_option", [&] { return long{j_socket_get_option(bad, SOCKET_AUTOACK)}; }, -1, EINVAL},
        {"set_retry", [&] { return long{j_socket_set_retry(bad, 3, 10)}; }, -1, EBADF},
        {"get_retry", [&] { return long{j_socket_get_retry(bad)}; }, -1, EINVAL},
        {"get_timeout", [&] { return long{j_socket_get_timeout(bad)}; }, 0xFFFFFFFFL, EINVAL},
        {"get_id", [&] { return ptr(j_socket_get_id(bad)); }, -1, EINVAL},
        {"get_loc", [&] { return ptr(j_socket_get_loc(bad)); }, -1, EINVAL},
        {"get_ipdest", [&] { return ptr(j_socket_get_ipdest(bad, 0)); }, -1, EBADF},
        {"get_ipsrc", [&] { return ptr(j_socket_get_ipsrc(bad)); }, -1, EBADF},
        {"get_num_interfaces", [&] { return long{j_socket_get_num_interfaces(bad)}; }, -1, EBADF},
        {"get_port", [&] { return long{j_socket_get_port(bad)}; }, 0xFFFF, EINVAL},
        {"get_last_seq", [&] { return long{j_socket_get_last_seq(bad)}; }, 255, EINVAL},
        {"get_blocking", [&] { return long{j_socket_get_blocking(bad)}; }, -1, EINVAL},
        {"get_broadcast", [&] { return long{j_socket_get_broadcast(bad)}; }, -1, EINVAL},
        {"send", [&] { return long{j_socket_send(bad, p.get())}; }, -1, EINVAL},
        {"send_raw", [&] { return long{j_socket_send_raw(bad, buf, 3)}; }, -1, EINVAL},
        {"send_addressed", [&] { return long{j_socket_send_addressed(bad, p.get(), id)}; }, -1,
         EINVAL},
        {"send_acked", [&] { return long{j_socket_send_acked(bad, bad, p.get(), id)}; }, -1,
         EINVAL},
        {"recv", [&] { return ptr(j_socket_recv(bad, 0)); }, -1, EBADF},
        {"recv_filtered", [&] { return ptr(j_socket_recv_filtered(bad, 0, 1)); }, -1, EBADF},
        {"recv_raw", [&] { return long{j_socket_recv_raw(bad, buf, sizeof buf)}; }, -1, EBADF},
        {"select", [&] { return long{j_socket_select(bad, 1)}; }, -1, EBADF},
        {"send_buffer", [&] { return long{j_socket_send_buffer(bad, bad, buf, 3, id, type)}; }, -1,
         EINVAL},
        {"send_file", [&] { return long{j_socket_send_file(bad, bad, "/dev/null", id, type)}; }, -1,
         EINVAL},
        {"get_send_status", [&] { return long{j_socket_get_send_status(987654)}; }, -1, EINVAL},
        {"delete_send_context", [&] { return long{j_socket_delete_send_context(987654)}; }, -1,
         EINVAL},
    };
    // errno is cleared before every row so a code left by an earlier row cannot pass a later one.
    for (const NoSocketRow& row : rows) {
        errno = 0;
        EXPECT_EQ(row.call(), row.result) << row.name;
        EXPECT_EQ(errno, row.err) << row.name;
    }
    // The addressed send added its CAD before the send failed; the
    // acknowledged send refused before touching the packet.
    EXPECT_EQ(tuple_types(p.get()), (std::vector<std::string>{"dat", "cad"}));
}

// Failures on an open socket, argument by argument.
TEST(SocketErrors, ArgumentsOfAnOpenSocket) {
    // Each row sets up exactly one bad argument on a valid socket, so the code it reports belongs
    // to that argument.
    Socket s(j_socket_open(0, 0, PORT));
    const int n = j_socket_get_num_interfaces(s);
    ASSERT_EQ(n, 2);
    // loc43 holds 43 numbers and loc45 holds 45; the setters test shows that exactly 44 are
    // accepted.
    std::string loc43 = "1";
    for (int i = 1; i < 43; ++i)
        loc43 += ".1";
    const std::string loc45 = loc43 + ".1.1";
    struct Row {
        const char* name;
        std::function<long()> call;
        long result;
        int err;
    };
    // The socket has 2 interfaces, and both zero and the current count are refused. The ID takes 4
    // or 8 numbers, and addresses take exactly four fields of 0 to 255. An empty field reports
    // EILSEQ instead of EINVAL. SOCKET_BOUND cannot be set even when mixed with other bits. Mode
    // must be 0 or 1. Destination indexes run from 0 to count - 1.
    const std::vector<Row> rows = {
        {"num_interfaces_zero", [&] { return long{j_socket_set_num_interfaces(s, 0)}; }, -1,
         EINVAL},
        {"num_interfaces_equal", [&] { return long{j_socket_set_num_interfaces(s, n)}; }, -1,
         EINVAL},
        {"option_bound", [&] { return long{j_socket_set_option(s, SOCKET_BOUND, 1)}; }, -1, EINVAL},
        {"option_bound_in_mask",
         [&] { return long{j_socket_set_option(s, SOCKET_BOUND | SOCKET_AUTOACK, 1)}; }, -1,
         EINVAL},
        {"option_zero", [&] { return long{j_socket_set_option(s, 0, 1)}; }, -1, EINVAL},
        {"option_handle_zero", [&] { return long{j_socket_set_option(0, SOCKET_AUTOACK, 1)}; }, -1,
         EINVAL},
        {"get_option_zero", [&] { return long{j_socket_get_option(s, 0)}; }, -1, EINVAL},
        {"ipdest_three_numbers", [&] { return long{j_socket_set_ipdest_str(s, "1.2.3")}; }, -1,
         EINVAL},
        {"ipdest_five_numbers", [&] { return long{j_socket_set_ipdest_str(s, "1.2.3.4.5")}; }, -1,
         EINVAL},
        {"ipdest_above_255", [&] { return long{j_socket_set_ipdest_str(s, "1.2.3.256")}; }, -1,
         EINVAL},
        {"ipdest_letters", [&] { return long{j_socket_set_ipdest_str(s, "a.b.c.d")}; }, -1, EINVAL},
        {"ipdest_empty_field", [&] { return long{j_socket_set_ipdest_str(s, "1..2.3")}; }, -1,
         EILSEQ},
        {"ipsrc_three_numbers", [&] { return long{j_socket_set_ipsrc_str(s, "1.2.3")}; }, -1,
         EINVAL},
        {"id_three_numbers", [&] { return long{j_socket_set_id_str(s, "1.2.3")}; }, -1, EINVAL},
        {"id_five_numbers", [&] { return long{j_socket_set_id_str(s, "1.2.3.4.5")}; }, -1, EINVAL},
        {"id_nine_numbers", [&] { return long{j_socket_set_id_str(s, "1.2.3.4.5.6.7.8.9")}; }, -1,
         EINVAL},
        {"id_letter", [&] { return long{j_socket_set_id_str(s, "1.2.x.4")}; }, -1, EINVAL},
        {"loc_43_numbers", [&] { return long{j_socket_set_loc_str(s, loc43.c_str())}; }, -1,
         EINVAL},
        {"loc_45_numbers", [&] { return long{j_socket_set_loc_str(s, loc45.c_str())}; }, -1,
         EINVAL},
        {"ipdest_index_count", [&] { return ptr(j_socket_get_ipdest(s, n)); }, -1, EINVAL},
        {"ipdest_index_negative", [&] { return ptr(j_socket_get_ipdest(s, -1)); }, -1, EINVAL},
        {"option_mode_two", [&] { return long{j_socket_set_option(s, SOCKET_AUTOACK, 2)}; }, -1,
         EINVAL},
    };
    for (const Row& row : rows) {
        errno = 0;
        EXPECT_EQ(row.call(), row.result) << row.name;
        EXPECT_EQ(errno, row.err) << row.name;
    }
    // None of the refused calls changed the socket.
    EXPECT_EQ(j_socket_get_option(s, 0x7F), SOCKET_BLOCKING | SOCKET_BROADCAST);
    EXPECT_EQ(j_socket_get_num_interfaces(s), n);
    // Byte 0 is still the default 1, so the refused ID strings wrote nothing.
    EXPECT_EQ(id_of(j_socket_get_id(s))[0], 1);
}

TEST(SocketSetters, DestinationsSourceIdLocationRetries) {
    Socket s(j_socket_open(0, 0, PORT));
    // Lowering the count to 1 returns the new count.
    EXPECT_EQ(j_socket_set_num_interfaces(s, 1), 1);
    EXPECT_EQ(j_socket_get_num_interfaces(s), 1);
    EXPECT_EQ(j_socket_set_ipdest_str(s, ADDR_VB), 0);
    EXPECT_EQ(dest(s, 0), ADDR_VB);
    // set_ipdest_all goes back to every interface and returns their count, 2, and the second
    // destination is again the broadcast address.
    EXPECT_EQ(j_socket_set_ipdest_all(s), 2);
    EXPECT_EQ(dest(s, 1), ADDR_BCAST);

    EXPECT_EQ(j_socket_set_ipsrc_str(s, ADDR_VA), 0);
    EXPECT_EQ(src(s), ADDR_VA);
    // Returns 0 and resets the source to any-address.
    EXPECT_EQ(j_socket_set_ipsrc_all(s), 0);
    EXPECT_EQ(src(s), "0.0.0.0");

    // Four numbers fill bytes 4 to 7 and set bytes 0 to 3 to 1. This differs from the default
    // layout, which puts the address at bytes 2 to 5.
    EXPECT_EQ(j_socket_set_id_str(s, "5.6.7.8"), 0);
    EXPECT_EQ(id_of(j_socket_get_id(s)), (Id{1, 1, 1, 1, 5, 6, 7, 8}));
    EXPECT_EQ(j_socket_set_id_str(s, "10.20.30.40.50.60.70.80"), 0);
    EXPECT_EQ(id_of(j_socket_get_id(s)), (Id{10, 20, 30, 40, 50, 60, 70, 80}));
    j_socket_get_id(s)[7] = 99; // the getter hands out the socket's own bytes
    EXPECT_EQ(id_of(j_socket_get_id(s))[7], 99);

    // Builds "0.1.2.…43", so each location byte equals its index, and byte 43 holds 43.
    std::string loc = "0";
    for (int i = 1; i < 44; ++i)
        loc += "." + std::to_string(i);
    EXPECT_EQ(j_socket_set_loc_str(s, loc.c_str()), 0);
    EXPECT_EQ(j_socket_get_loc(s)[43], 43);

    // Arguments are the retry count then the timeout, read back by two separate getters.
    EXPECT_EQ(j_socket_set_retry(s, 3, 25), 0);
    EXPECT_EQ(j_socket_get_retry(s), 3);
    EXPECT_EQ(j_socket_get_timeout(s), 25u);

    // The lastacks and lastdups values take no handle, so they belong to the process rather than a
    // socket. Their setters return 1, and a negative value is stored as given.
    EXPECT_EQ(j_socket_set_lastacks(-7), 1);
    EXPECT_EQ(j_socket_get_lastacks(), -7);
    EXPECT_EQ(j_socket_set_lastacks(5), 1);
    EXPECT_EQ(j_socket_set_lastdups(12), 1);
    EXPECT_EQ(j_socket_get_lastdups(), 12);
}

TEST(SocketOptions, BlockingSwitchesTheDescriptor) {
    Socket s(j_socket_open(0, 0, PORT));
    // Turning blocking off sets O_NONBLOCK on the descriptor itself.
    EXPECT_EQ(j_socket_set_option(s, SOCKET_BLOCKING, 0), 0);
    EXPECT_EQ(j_socket_get_blocking(s), 0);
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    errno = 0;
    EXPECT_EQ(j_socket_set_option(s, SOCKET_BLOCKING, 2), -1); // takes effect, then refused
    EXPECT_EQ(errno, EINVAL);
    // Mode 2 was applied as on before being refused: the flag is back and O_NONBLOCK is cleared.
    EXPECT_EQ(j_socket_get_blocking(s), 1);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
}

TEST(SocketOptions, BroadcastSwitchTakesTheFirstInterface) {
    Socket s(j_socket_open(0, 0, PORT));
    j_socket_set_ipdest_str(s, ADDR_VB);
    // Turning broadcast off keeps only the first interface and resets its destination to that
    // interface's broadcast address, overwriting the unicast destination set just before.
    EXPECT_EQ(j_socket_set_option(s, SOCKET_BROADCAST, 0), 0);
    EXPECT_EQ(j_socket_get_broadcast(s), 0);
    EXPECT_EQ(j_socket_get_num_interfaces(s), 1);
    EXPECT_EQ(dest(s, 0), ADDR_BCAST);
    // One call with two bits in the mask sets both; the SOCKET_RECV_ALL bit in the read mask stays
    // clear.
    EXPECT_EQ(j_socket_set_option(s, SOCKET_BROADCAST | SOCKET_AUTOACK, 1), 0);
    EXPECT_EQ(j_socket_get_option(s, SOCKET_BROADCAST | SOCKET_AUTOACK | SOCKET_RECV_ALL),
              SOCKET_BROADCAST | SOCKET_AUTOACK);
    // Bits without a meaning are stored.
    EXPECT_EQ(j_socket_set_option(s, 0x100, 1), 0);
    EXPECT_EQ(j_socket_get_option(s, 0x100), 0x100);
}

TEST(SocketBinding, FirstSelectBindsAndFreezesTheSourceAddress) {
    Socket s(j_socket_open(0, 0, PORT));
    EXPECT_EQ(j_socket_get_option(s, SOCKET_BOUND), 0);
    // Select on an unbound socket binds it first; 0 with timeout 0 means nothing was waiting.
    EXPECT_EQ(j_socket_select(s, 0), 0);
    EXPECT_EQ(j_socket_get_option(s, SOCKET_BOUND), SOCKET_BOUND);
    const in_addr a{inet(ADDR_VA)};
    errno = 0;
    // Once bound, changing the source address is refused with EBUSY.
    EXPECT_EQ(j_socket_set_ipsrc(s, &a), -1);
    EXPECT_EQ(errno, EBUSY);
    // Releasing the bind address is not refused; it changes only the record.
    EXPECT_EQ(j_socket_set_ipsrc_all(s), 0);
}

// Sending alone does not bind (a send-only socket on the shared port would
// take unicast datagrams meant for the socket receiving there); the first
// receive or select binds the socket to its own port under the same
// descriptor number, in the blocking mode it had.
TEST(SocketBinding, SendingFirstStillLeavesTheSocketAbleToReceive) {
    // Runs once blocking and once non-blocking, since rebinding must keep whichever mode was set.
    for (const int blocking : {1, 0}) {
        SCOPED_TRACE(blocking != 0 ? "blocking" : "non-blocking");
        Socket s(j_socket_open(0, 0, PORT));
        ASSERT_EQ(j_socket_set_option(s, SOCKET_BLOCKING, blocking), 0);
        Packet p = make_packet({{"dat", {1}}});
        ASSERT_EQ(j_socket_send(s, p.get()), 1);
        EXPECT_EQ(j_socket_get_option(s, SOCKET_BOUND), 0);
        // Nothing is waiting, because the first datagram went out before the socket was bound to
        // its port.
        EXPECT_EQ(j_socket_select(s, 0), 0); // it was not listening on its port yet
        EXPECT_EQ(j_socket_get_option(s, SOCKET_BOUND), SOCKET_BOUND);
        // The rebound descriptor keeps the blocking mode chosen before the first send.
        EXPECT_EQ((fcntl(s, F_GETFL) & O_NONBLOCK) != 0, blocking == 0);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        // getsockname confirms the bind is on the socket's own port under the same descriptor.
        ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&local), &len), 0);
        EXPECT_EQ(ntohs(local.sin_port), PORT);

        Packet q = make_packet({{"dat", {2}}});
        ASSERT_EQ(j_socket_send(s, q.get()), 1);
        // A broadcast sent after binding comes back to the sender's own port, so select finds it.
        EXPECT_EQ(j_socket_select(s, 1000), 1); // its own broadcast, on its own port
        Packet back(j_socket_recv(s, 0));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(tuple_data(back.get(), "dat"), Bytes{2});
    }
}

TEST(SocketBinding, UnbindableAddressMakesFirstUseFailWithEnotconn) {
    // A one-interface socket for an address this host does not have cannot bind.
    Socket s(j_socket_open(inet("198.51.100.77"), inet(ADDR_BCAST), PORT));
    ASSERT_GE(s.fd(), 0);
    errno = 0;
    // Receive, select and raw receive each try the bind first and report its failure as ENOTCONN.
    EXPECT_EQ(j_socket_recv(s, 0), nullptr);
    EXPECT_EQ(errno, ENOTCONN);
    errno = 0;
    EXPECT_EQ(j_socket_select(s, 0), -1);
    EXPECT_EQ(errno, ENOTCONN);
    uint8_t buf[4];
    errno = 0;
    EXPECT_EQ(j_socket_recv_raw(s, buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENOTCONN);
}

// Uses googletest's internal stdout capture to turn the printed description into a string.
std::string describe(int fd) {
    testing::internal::CaptureStdout();
    j_describe_socket(fd);
    return testing::internal::GetCapturedStdout();
}

TEST(SocketDescribe, PrintsEverySetting) {
    // A one-interface socket, so recv_from prints the bound address instead of ANY.
    Socket s(j_socket_open(inet(ADDR_VA), inet(ADDR_BCAST), PORT));
    j_socket_set_id_str(s, "1.2.3.4.5.6.7.8");
    uint8_t root[16];
    for (int i = 0; i < 16; ++i)
        root[i] = static_cast<uint8_t>(i + 1);
    uint8_t loc[44];
    // Builds a location from a 16-byte root of 1 to 16 plus text fields and numbers. The
    // description prints the root dotted, then the fields padded to nine columns ("abc" becomes
    // "abc" and six spaces), then the numbers.
    j_util_location2raw(root, "abc", "de", "", "xyz123456", 5, 70, 0, 9, loc);
    j_socket_set_loc(s, loc);
    const std::string text = describe(s);
    // The first line holds the descriptor and then text not predicted here, so only its start is
    // compared and the rest of the line is dropped.
    const std::string first = "SOCKET: #" + std::to_string(s.fd()) + " @";
    ASSERT_EQ(text.compare(0, first.size(), first), 0) << text;
    const std::string rest = text.substr(text.find('\n') + 1);
    // Each destination is followed by ", ", the ACK line is retries x timeout, and Seq is read
    // back from the getter because it starts at a random value.
    const std::string expected = "fd:\t\t" + std::to_string(s.fd()) +
                                 "\n"
                                 "port:\t\t7100\n"
                                 "recv_from:\t198.51.100.1\n"
                                 "send_to:\t198.51.100.255, \n"
                                 "ACK:\t\t10 x 163 (ms)\n"
                                 "ID:\t\t1.2.3.4.5.6.7.8\n"
                                 "LOC:\t\t1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16\n"
                                 "\t\t[abc      .de       .         .xyz123456] [5/70/0 @ 9]\n"
                                 "Seq:\t\t" +
                                 std::to_string(j_socket_get_last_seq(s)) +
                                 "\n"
                                 "BLOCKING [Y] BOUND [N] BROADCAST [Y] AUTOACKK [N]\n"
                                 " receive ALL[N] FRAGMENTATION[N]\n";
    EXPECT_EQ(rest, expected);
}

TEST(SocketDescribe, AllInterfacesBoundAndWithoutDestinations) {
    Socket s(j_socket_open(0, 0, PORT));
    // The select binds the socket so that BOUND prints Y.
    j_socket_select(s, 0);
    j_socket_set_option(s, SOCKET_AUTOACK | SOCKET_FRAGMENTATION, 1);
    std::string text = describe(s);
    EXPECT_NE(text.find("recv_from:\tANY\n"), std::string::npos) << text;
    // With all interfaces, each destination is the shared broadcast address, printed once per
    // interface.
    EXPECT_NE(text.find("send_to:\t198.51.100.255, 198.51.100.255, \n"), std::string::npos);
    EXPECT_NE(text.find("BLOCKING [Y] BOUND [Y] BROADCAST [Y] AUTOACKK [Y]\n receive ALL[N] "
                        "FRAGMENTATION[Y]\n"),
              std::string::npos)
        << text;
    // Writes the count directly through the internal accessor to reach an empty destination list,
    // which prints nothing between the tab and the newline.
    jorvanel::_get_socket(s)->num_interfaces = 0;
    text = describe(s);
    EXPECT_NE(text.find("send_to:\t\nACK:"), std::string::npos) << text;
}

TEST(SocketDescribe, NoSuchSocketIsOneLine) {
    // An unknown handle prints a single line and none of the settings.
    EXPECT_EQ(describe(NO_SOCKET), "NO SUCH SOCKET\n");
}

} // namespace
