// SPDX-License-Identifier: MIT
// Interface enumeration and binding against the private test network:
// lo, va 198.51.100.1 and vb 198.51.100.2, broadcast 198.51.100.255.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <set>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "_util.h"

namespace {

// Each array holds ten entries; the enumeration takes its room in bytes, so sizeof ip passes 40
// bytes, enough for all ten four-byte entries.
constexpr std::size_t ROOM = 10;
// inet_addr yields network byte order, the form in which the enumeration's results are compared
// directly below.
const uint32_t VA = inet_addr("198.51.100.1");
const uint32_t VB = inet_addr("198.51.100.2");
const uint32_t BCAST = inet_addr("198.51.100.255");

// A UDP socket closed at the end of the test.
class Udp {
  public:
    // If socket() fails, fd_ stays negative and the destructor leaves it alone.
    Udp() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Udp() {
        if (fd_ >= 0)
            close(fd_);
    }
    Udp(const Udp&) = delete;
    Udp& operator=(const Udp&) = delete;
    int fd() const { return fd_; }
    // Gives the address and port the kernel actually bound, both in network order, so they can be
    // compared with what _bind_sock was given.
    sockaddr_in local() const {
        sockaddr_in sin{};
        socklen_t len = sizeof sin;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
        return sin;
    }

  private:
    int fd_;
};

TEST(LocalInterfaces, FindsBothTestInterfacesWithBroadcast) {
    uint32_t ip[ROOM] = {};
    uint32_t bcast[ROOM] = {};
    // Only va and vb count; lo is left out. Their order is not fixed, so the pairs are compared as
    // sets.
    ASSERT_EQ(j_util_get_local_interfaces(ip, bcast, sizeof ip), 2);
    const std::set<std::pair<uint32_t, uint32_t>> found = {{ip[0], bcast[0]}, {ip[1], bcast[1]}};
    const std::set<std::pair<uint32_t, uint32_t>> expected = {{VA, BCAST}, {VB, BCAST}};
    EXPECT_EQ(found, expected);
    // The slot after the last entry found must still hold its initial zero.
    EXPECT_EQ(ip[2], 0u);
}

TEST(LocalInterfaces, RoomInBytesLimitsEntries) {
    struct Row {
        std::size_t max;
        int entries;
    };
    // The room is in bytes and whole four-byte entries fit: 4 and 7 bytes give one entry (7/4 =
    // 1), while 3 and 0 bytes give none.
    for (const Row& r : {Row{4, 1}, Row{7, 1}, Row{3, 0}, Row{0, 0}}) {
        uint32_t ip[ROOM] = {};
        uint32_t bcast[ROOM] = {};
        EXPECT_EQ(j_util_get_local_interfaces(ip, bcast, r.max), r.entries) << r.max;
        // In every row, nothing may be stored past the room, so ip[1] stays zero.
        EXPECT_EQ(ip[1], 0u) << "stored past the room, max " << r.max;
        if (r.entries == 1) {
            EXPECT_TRUE(ip[0] == VA || ip[0] == VB);
            EXPECT_EQ(bcast[0], BCAST);
        }
    }
}

TEST(LocalInterfaces, FirstAddressPair) {
    uint32_t ip = 0, bcast = 0;
    // Only the first pair is given; which interface comes first is not fixed, so either one is
    // accepted.
    ASSERT_EQ(j_util_get_local_addresses(&ip, &bcast), 1);
    EXPECT_TRUE(ip == VA || ip == VB);
    EXPECT_EQ(bcast, BCAST);
}

// Runs in a child inside a namespace of its own, where only the loopback
// interface exists; returns a code that names the first unmet expectation.
int loopback_only_child(bool lo_up) {
    // Exit code 77 tells the parent to skip the test rather than fail it.
    if (unshare(CLONE_NEWNET) != 0)
        return 77;
    // The loopback interface of a new namespace starts down. The flags are read first so that
    // setting IFF_UP keeps the others.
    if (lo_up) {
        Udp s;
        ifreq rec{};
        std::snprintf(rec.ifr_name, IFNAMSIZ, "lo");
        if (ioctl(s.fd(), SIOCGIFFLAGS, &rec) != 0)
            return 78;
        rec.ifr_flags |= IFF_UP;
        if (ioctl(s.fd(), SIOCSIFFLAGS, &rec) != 0)
            return 79;
    }
    uint32_t ip[ROOM] = {};
    uint32_t bcast[ROOM] = {};
    const int found = j_util_get_local_interfaces(ip, bcast, sizeof ip);
    // With lo up, the result is 0 entries. With lo down, it must be -1 with errno ENODEV.
    if (lo_up ? found != 0 : (found != -1 || errno != ENODEV))
        return 1;
    // These sentinels show whether a failing call writes through its pointers; they are checked
    // after the call.
    uint32_t one = 0x11111111, two = 0x22222222;
    // Cleared so that an ENODEV left over from the call above cannot satisfy the check.
    errno = 0;
    if (j_util_get_local_addresses(&one, &two) != -1 || errno != ENODEV)
        return 2;
    if (one != 0x11111111 || two != 0x22222222)
        return 3;
    return 0;
}

void expect_loopback_only(bool lo_up) {
    // Flushing before the fork keeps buffered output from being written twice, once by each
    // process.
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The enumeration's system messages are expected here; keep them quiet.
        if (std::freopen("/dev/null", "w", stderr) == nullptr)
            _exit(80);
        // _exit ends the child without running the remaining tests, destructors or stdio flushing
        // of the copied test program.
        _exit(loopback_only_child(lo_up));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // This is the child's code for a failed unshare.
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no permission for a nested network namespace";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LocalInterfaces, LoopbackOnlyGivesNoEntryAndNoAddress) {
    expect_loopback_only(true);
}

TEST(LocalInterfaces, NoAddressAtAllFailsWithNoDevice) {
    expect_loopback_only(false);
}

TEST(BindSock, WildcardOnGivenPort) {
    Udp s;
    constexpr uint16_t PORT = 47001;
    // The port is passed in network order. A null address binds the wildcard address on that port.
    ASSERT_EQ(jorvanel::_bind_sock(s.fd(), htons(PORT), nullptr), 0);
    const sockaddr_in local = s.local();
    EXPECT_EQ(local.sin_port, htons(PORT));
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));
}

TEST(BindSock, GivenAddressIsUsedUnchanged) {
    Udp s;
    sockaddr_in want{};
    want.sin_family = AF_INET;
    want.sin_addr.s_addr = VB;
    want.sin_port = htons(47002);
    // The port argument is not used when an address is given.
    ASSERT_EQ(jorvanel::_bind_sock(s.fd(), htons(1), &want), 0);
    const sockaddr_in local = s.local();
    EXPECT_EQ(local.sin_port, want.sin_port);
    EXPECT_EQ(local.sin_addr.s_addr, VB);
}

TEST(BindSock, FailureKeepsSystemErrno) {
    Udp first, second;
    constexpr uint16_t PORT = 47003;
    // The first socket holds the port, so the second wildcard bind to it must fail and leave the
    // system's EADDRINUSE in errno.
    ASSERT_EQ(jorvanel::_bind_sock(first.fd(), htons(PORT), nullptr), 0);
    errno = 0;
    EXPECT_EQ(jorvanel::_bind_sock(second.fd(), htons(PORT), nullptr), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    errno = 0;
    // Binding descriptor -1 fails in the system call itself, which sets EBADF.
    EXPECT_EQ(jorvanel::_bind_sock(-1, htons(PORT), nullptr), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
