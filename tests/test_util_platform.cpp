// SPDX-License-Identifier: MIT
// Error texts, clock and sleep, address text, and the interface enumeration
// rules driven through a scripted interface source (no socket is opened).
#include <gtest/gtest.h>

#include <ostream>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/time.h>
#include <vector>

#include "_util.h"

namespace {

// ---- Error texts -------------------------------------------------------------

struct TextCase {
    // The expected text is compared as a whole string with what j_util_strerr returns.
    int code;
    std::string text;
};

// Rows print as what they test, not as raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << "code " << c.code;
}

class ErrorText : public testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, GivesTheCodesText) {
    EXPECT_EQ(j_util_strerr(GetParam().code), GetParam().text);
}

// The rows trace the code ranges. ERR_TUPLE_NOT_FOUND and 228 give the tuple text. 224, 225 and
// 1000 give "Unknown Error". 223 and the negative -5 fall through to strerror.
INSTANTIATE_TEST_SUITE_P(
    Codes, ErrorText,
    testing::Values(TextCase{ERR_TUPLE_NOT_FOUND, "Tuple not found in packet."},
                    TextCase{228, "Tuple not found in packet."}, TextCase{224, "Unknown Error"},
                    TextCase{225, "Unknown Error"}, TextCase{1000, "Unknown Error"},
                    TextCase{EINVAL, std::strerror(EINVAL)},
                    TextCase{EILSEQ, std::strerror(EILSEQ)}, TextCase{223, std::strerror(223)},
                    TextCase{-5, std::strerror(-5)}));

// The prefix is followed directly by the error text, with no separator and no line end. The output
// goes to standard output, and errno is left as it was.
TEST(ErrorText, PerrorWritesPrefixAndTextWithoutLineEnd) {
    const std::string expected =
        std::string("j_describe_pkt: pkt invalid!") + std::strerror(EINVAL);
    testing::internal::CaptureStdout();
    errno = EINVAL;
    j_util_perror("j_describe_pkt: pkt invalid!");
    // errno is read right after the call, before fflush could change it.
    const int after = errno;
    // The text may still be buffered in stdout, so it is flushed into the capture before being
    // read.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    EXPECT_EQ(after, EINVAL);
}

TEST(ErrorText, PerrorWithLibraryCode) {
    testing::internal::CaptureStdout();
    errno = ERR_TUPLE_NOT_FOUND;
    j_util_perror("find: ");
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "find: Tuple not found in packet.");
}

// ---- Clock and sleep ---------------------------------------------------------

TEST(Clock, AdvancesAtLeastBySleep) {
    constexpr unsigned long PAUSE_MS = 100;
    // The value is milliseconds cut to 32 bits, so it wraps about every 49.7 days.
    const uint32_t before = j_util_getmstime();
    j_util_sleepms(PAUSE_MS);
    const uint32_t after = j_util_getmstime();
    // Unsigned difference: correct across the 2^32 wrap.
    EXPECT_GE(static_cast<uint32_t>(after - before), PAUSE_MS);
}

TEST(Clock, IsWallClockMilliseconds) {
    // Time of day, not a monotonic count: close to gettimeofday's reading.
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The 64-bit millisecond count is cut to 32 bits the same way. The unsigned difference accepts
    // only a library reading 0 to 60 s after this one.
    const auto expected = static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000 +
                                                static_cast<uint64_t>(tv.tv_usec) / 1000);
    EXPECT_LT(static_cast<uint32_t>(j_util_getmstime() - expected), 60u * 1000u);
}

void on_alarm(int) {}

TEST(Sleep, SleepsOnAfterSignal) {
    // A signal without SA_RESTART cuts nanosleep short; the rest is slept.
    struct sigaction sa {};
    // The zero-initialized sigaction leaves sa_flags at 0 and the mask empty.
    sa.sa_handler = on_alarm;
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval timer{};
    // This is a one-shot timer: it_interval is zero, so SIGALRM fires once, 20 ms into the 120 ms
    // sleep.
    timer.it_value.tv_usec = 20000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

    constexpr auto PAUSE = std::chrono::milliseconds(120);
    const auto start = std::chrono::steady_clock::now();
    j_util_sleepms(PAUSE.count());
    const auto slept = std::chrono::steady_clock::now() - start;
    // The old handler is restored once the single alarm has already been delivered.
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(slept, PAUSE);
}

struct SpanCase {
    unsigned long ms;
    time_t sec;
    long nsec;
};
void PrintTo(const SpanCase& c, std::ostream* os) {
    *os << c.ms << " ms";
}

class SleepSpan : public testing::TestWithParam<SpanCase> {};

TEST_P(SleepSpan, HoldsTheWholeDelay) {
    // The delay is split into whole seconds and the remaining nanoseconds, for example 1500 ms as
    // 1 s and 500000000 ns.
    const timespec t = jorvanel::_sleep_span(GetParam().ms);
    EXPECT_EQ(t.tv_sec, GetParam().sec);
    EXPECT_EQ(t.tv_nsec, GetParam().nsec);
}

// 4294968 ms is 4294968000 µs, above 2^32 = 4294967296. A 32-bit microsecond count would wrap, so
// the expected result is 4294 s and 968000000 ns.
INSTANTIATE_TEST_SUITE_P(Delays, SleepSpan,
                         testing::Values(SpanCase{0, 0, 0}, SpanCase{2, 0, 2000000},
                                         SpanCase{1500, 1, 500000000},
                                         // beyond 2^32 microseconds (about 71 minutes): no wrap
                                         SpanCase{4294968, 4294, 968000000},
                                         SpanCase{86400000UL * 3, 86400 * 3, 0}));

// ---- Address text ------------------------------------------------------------

TEST(InetAton, ParsesAddressText) {
    in_addr a{};
    // A nonzero result means the text parsed. Bad text and a null pointer both give 0.
    EXPECT_NE(jorvanel::_inet_aton("198.51.100.7", &a), 0);
    EXPECT_EQ(a.s_addr, inet_addr("198.51.100.7"));
    EXPECT_EQ(jorvanel::_inet_aton("not an address", &a), 0);
    EXPECT_EQ(jorvanel::_inet_aton(nullptr, &a), 0);
}

// ---- Enumeration rules -------------------------------------------------------

struct FakeIf {
    const char* name;
    const char* addr;
    const char* bcast;
    // By default an interface is up and has a broadcast address. Each *_fail flag makes the
    // matching query of this interface return -1.
    short flags = IFF_UP | IFF_BROADCAST;
    bool flags_fail = false;
    bool addr_fail = false;
    bool bcast_fail = false;
};

// The address is built as sockaddr_in and copied into the generic sockaddr field of an ifreq, the
// form the kernel uses for these fields.
void set_addr(sockaddr& sa, const char* text) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = inet_addr(text);
    std::memcpy(&sa, &sin, sizeof sin);
}

// Answers like the system would for a scripted list of interfaces.
class ScriptedSource : public jorvanel::_if_source {
  public:
    // With -2, list() reports the scripted interfaces. Any other value, such as -1 or 0, is
    // returned as the list result without filling anything.
    explicit ScriptedSource(std::vector<FakeIf> ifs, int list_result = -2)
        : ifs_(std::move(ifs)), list_result_(list_result) {}
    // Fills at most recs.size() records with name and address, in script order, and returns how
    // many were filled.
    int list(std::span<ifreq> recs) override {
        if (list_result_ != -2)
            return list_result_;
        std::size_t n = 0;
        for (; n < ifs_.size() && n < recs.size(); ++n) {
            std::snprintf(recs[n].ifr_name, IFNAMSIZ, "%s", ifs_[n].name);
            set_addr(recs[n].ifr_addr, ifs_[n].addr);
        }
        return static_cast<int>(n);
    }
    int flags(ifreq& rec) override {
        const FakeIf* f = find(rec);
        if (f == nullptr || f->flags_fail)
            return -1;
        rec.ifr_flags = f->flags;
        return 0;
    }
    int address(ifreq& rec) override {
        const FakeIf* f = find(rec);
        if (f == nullptr || f->addr_fail)
            return -1;
        set_addr(rec.ifr_addr, f->addr);
        return 0;
    }
    int broadcast(ifreq& rec) override {
        const FakeIf* f = find(rec);
        if (f == nullptr || f->bcast_fail)
            return -1;
        set_addr(rec.ifr_broadaddr, f->bcast);
        return 0;
    }

  private:
    // A name not in the script gives nullptr, so every query for it fails with -1.
    const FakeIf* find(const ifreq& rec) const {
        for (const auto& f : ifs_)
            if (std::strcmp(f.name, rec.ifr_name) == 0)
                return &f;
        return nullptr;
    }
    std::vector<FakeIf> ifs_;
    int list_result_;
};

uint32_t addr(const char* text) {
    return inet_addr(text);
}

// Only LO carries IFF_LOOPBACK. VA and VB keep the default up and broadcast flags.
const FakeIf LO{"lo", "127.0.0.1", "0.0.0.0", IFF_UP | IFF_LOOPBACK};
const FakeIf VA{"va", "198.51.100.1", "198.51.100.255"};
const FakeIf VB{"vb", "198.51.100.2", "198.51.100.255"};

struct Collected {
    int result;
    int error;
    std::vector<uint32_t> ip, bcast;
    std::string stderr_text;
};

// The vectors start as room zeros, so unwritten slots stay zero. errno is cleared so that a stale
// value cannot pass, and stderr is captured for the system messages.
Collected collect(ScriptedSource src, std::size_t room) {
    Collected c;
    c.ip.assign(room, 0);
    c.bcast.assign(room, 0);
    testing::internal::CaptureStderr();
    errno = 0;
    // The room given to the enumeration is the vectors' length in entries, not in bytes.
    c.result = jorvanel::_collect_interfaces(src, c.ip, c.bcast);
    c.error = errno;
    c.stderr_text = testing::internal::GetCapturedStderr();
    return c;
}

TEST(Enumeration, SkipsLoopbackAndKeepsOrder) {
    // LO comes first and is skipped. VA and VB then fill slots 0 and 1 in list order, with no
    // message written.
    const Collected c = collect(ScriptedSource({LO, VA, VB}), 10);
    ASSERT_EQ(c.result, 2);
    EXPECT_EQ(c.ip[0], addr("198.51.100.1"));
    EXPECT_EQ(c.ip[1], addr("198.51.100.2"));
    EXPECT_EQ(c.bcast[0], addr("198.51.100.255"));
    EXPECT_EQ(c.bcast[1], addr("198.51.100.255"));
    EXPECT_EQ(c.stderr_text, "");
}

TEST(Enumeration, StopsWhenRoomIsFull) {
    // With room for one entry, only VA is stored and VB is not taken.
    const Collected c = collect(ScriptedSource({VA, VB}), 1);
    EXPECT_EQ(c.result, 1);
    EXPECT_EQ(c.ip[0], addr("198.51.100.1"));
}

TEST(Enumeration, OnlyLoopbackGivesNone) {
    EXPECT_EQ(collect(ScriptedSource({LO}), 10).result, 0);
}

// The unreadable interface is listed first and skipped. The down one lacks IFF_UP but is still
// counted, so the only entry is VA's address.
TEST(Enumeration, DownInterfaceCountsAndFlagFailureSkips) {
    FakeIf down = VA;
    down.flags = IFF_BROADCAST;
    FakeIf unreadable = VB;
    unreadable.flags_fail = true;
    const Collected c = collect(ScriptedSource({unreadable, down}), 10);
    ASSERT_EQ(c.result, 1);
    EXPECT_EQ(c.ip[0], addr("198.51.100.1"));
}

TEST(Enumeration, MissingBroadcastStandsInWithOwnAddress) {
    FakeIf p2p = VB;
    p2p.bcast_fail = true;
    const Collected c = collect(ScriptedSource({VA, p2p}), 10);
    ASSERT_EQ(c.result, 2);
    EXPECT_EQ(c.bcast[0], addr("198.51.100.255"));
    EXPECT_EQ(c.bcast[1], addr("198.51.100.2"));
}

struct FailureCase {
    std::vector<FakeIf> ifs;
    int list_result;
    const char* label;
    std::size_t kept; // entries stored before the failure
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.label;
}

class EnumerationFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(EnumerationFailure, ReportsNoDeviceAfterSystemMessage) {
    const FailureCase& f = GetParam();
    // The room of 10 is larger than any script, so any shortfall comes from the failure itself.
    const Collected c = collect(ScriptedSource(f.ifs, f.list_result), 10);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.error, ENODEV);
    // rfind(..., 0) == 0 checks only that stderr begins with the label and ": ".
    EXPECT_EQ(c.stderr_text.rfind(std::string(f.label) + ": ", 0), 0u) << c.stderr_text;
    // Entries stored before the failure remain, and the slot at kept is never written.
    for (std::size_t i = 0; i < f.kept; ++i)
        EXPECT_NE(c.ip[i], 0u);
    EXPECT_EQ(c.ip[f.kept], 0u);
}

FakeIf no_address() {
    FakeIf f = VB;
    f.addr_fail = true;
    return f;
}

// The three rows cover SIOCGIFCONF failing (list gives -1), an empty list (0 interfaces), and the
// second interface's address query failing after VA was stored.
INSTANTIATE_TEST_SUITE_P(Failures, EnumerationFailure,
                         testing::Values(FailureCase{{}, -1, "SIOCGIFCONF", 0},
                                         FailureCase{{}, 0, "numInterfaces", 0},
                                         FailureCase{{VA, no_address()}, -2, "SIOCGIFADDR", 1}));

} // namespace
