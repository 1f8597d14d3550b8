// SPDX-License-Identifier: MIT
// jorvanel_send end to end in a private network namespace: files of the
// sizes where parts begin and end arrive byte for byte, directly and through
// the test's own relay that loses a tenth of the parts and of the answers;
// a silent node ends the program with the reason; the progress is shown as
// plain lines on a pipe and as one redrawn line on a terminal.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>

#include "support/file_bytes.h"
#include "tools/net.h"
#include "tools/proc.h"

namespace {

namespace fs = std::filesystem;
using file_test::file_bytes;
using file_test::read_file;
using file_test::write_file;
using namespace jorvanel_test;

constexpr const char* NODE = "1.1.1.1.0.0.6.1";
// The sender's ports (parts out, answers in) and the node's (parts in,
// answers out). Without the relay both sides use the same pair.
constexpr uint16_t SEND_PORT = 7300;
constexpr uint16_t ANSWER_PORT = 7301;
constexpr uint16_t NODE_IN_PORT = 7302;
constexpr uint16_t NODE_OUT_PORT = 7303;
constexpr int WAIT_MS = 60000;

// A directory of its own for each test, removed at the end.
class TempDir {
  public:
    TempDir() {
        char name[] = "/tmp/jorvanel-send-XXXXXX";
        if (mkdtemp(name) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The node at the other end: jorvanel_listen with a node ID, keeping every
// transfer as a file in DIR (-F files:DIR) and printing each packet (kv).
class Node {
  public:
    Node(uint16_t in_port, uint16_t out_port, fs::path dir)
        : dir_(std::move(dir)), listen_({program("jorvanel_listen"), "-p", std::to_string(in_port),
                                         "-o", std::to_string(out_port), "-i", NODE, "-F",
                                         "files:" + dir_.string(), "-F", "kv"}) {
        if (!listen_.wait_err("listening on port", WAIT_MS))
            throw std::runtime_error("jorvanel_listen did not start: " + listen_.err());
    }

    // The files kept so far, by name (each name is the sender and the time
    // of arrival, so this is also their order for one sender).
    std::vector<fs::path> files() const {
        std::vector<fs::path> all;
        for (const auto& entry : fs::directory_iterator(dir_))
            all.push_back(entry.path());
        std::sort(all.begin(), all.end());
        return all;
    }

    Proc& listen() { return listen_; }

  private:
    fs::path dir_;
    Proc listen_;
};

// Runs a program to its end (at most timeout_ms) while the output of the
// node's gateway is read on. A gateway writes a line for every transfer
// (the whole data in hex with kv); if nobody reads it, the gateway blocks on
// that line and answers nothing meanwhile, not even the sender's repeat of
// the last part when the first answer was lost.
RunResult run_beside(std::vector<std::string> argv, Proc& gateway, int timeout_ms) {
    Proc p(std::move(argv));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const std::string never(1, '\0');
    while (p.running() && std::chrono::steady_clock::now() < deadline) {
        gateway.wait_out(never, 10);
        p.wait_exit(10);
    }
    RunResult r;
    // Also reads what the program left in its pipes.
    r.status = p.wait_exit(5000);
    r.out = p.out();
    r.err = p.err();
    return r;
}

std::vector<std::string> send_cmd(std::vector<std::string> args) {
    args.insert(args.begin(), program("jorvanel_send"));
    return args;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        lines.push_back(text.substr(pos, end - pos));
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Command lines that end before anything is sent.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err; // a text standard error must hold
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class SendUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(SendUsage, EndsWithTheStatusAndSaysWhy) {
    TempDir dir;
    write_file(dir.path() / "f", {1, 2, 3});
    std::vector<std::string> args;
    for (const std::string& a : GetParam().args)
        args.push_back(a == "FILE" ? (dir.path() / "f").string() : a);
    const RunResult r = run(send_cmd(args));
    EXPECT_EQ(r.status, GetParam().status) << r.err;
    EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, SendUsage,
    testing::Values(
        UsageCase{"nothing", {}, 2, "a file and a node ID are needed"},
        UsageCase{"no_node", {"FILE"}, 2, "Usage: jorvanel_send [-o PORT] [-i PORT] [-q]"},
        UsageCase{"too_many", {"FILE", NODE, "x"}, 2, "too many arguments"},
        UsageCase{"unknown_option", {"-x", "FILE", NODE}, 2, "invalid option"},
        UsageCase{"port_zero",
                  {"-o", "0", "FILE", NODE},
                  2,
                  "jorvanel_send: -o 0: not a port; give a number from 1 to 65535"},
        UsageCase{"port_too_big", {"-i", "65536", "FILE", NODE}, 2, "-i 65536: not a port"},
        UsageCase{"port_not_a_number", {"-o", "55x", "FILE", NODE}, 2, "-o 55x: not a port"},
        UsageCase{"short_node", {"FILE", "1.2.3"}, 2, "not a node ID"},
        UsageCase{"bad_node", {"FILE", "1.1.1.1.0.0.6.300"}, 2, "not a node ID"},
        UsageCase{"missing_file",
                  {"/nonexistent/f", NODE},
                  2,
                  "/nonexistent/f: No such file or directory"},
        UsageCase{"directory", {"/", NODE}, 2, "/: Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendHelp, PrintsUsageOnStandardOutput) {
    for (const char* option : {"-h", "--help"}) {
        const RunResult r = run(send_cmd({option}));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: jorvanel_send [-o PORT] [-i PORT] [-q] FILE|- NODEID\n", 0),
                  0u)
            << r.out;
    }
}

// A file sent from start to end.
struct Transfer {
    size_t size;
    int loss_percent; // 0: straight to the node, else through the lossy relay
    bool from_stdin;
};

void PrintTo(const Transfer& t, std::ostream* os) {
    *os << t.size << " bytes, " << t.loss_percent << "% lost" << (t.from_stdin ? ", stdin" : "");
}

class SendFile : public testing::TestWithParam<Transfer> {
  protected:
    void SetUp() override { use_single_interface(); }
};

TEST_P(SendFile, ArrivesByteForByteAndEndsWithASummary) {
    const Transfer t = GetParam();
    TempDir dir;
    fs::create_directory(dir.path() / "in");
    const std::vector<uint8_t> data = file_bytes(t.size, static_cast<unsigned>(t.size) + 1);
    const fs::path file = dir.path() / "file.bin";
    write_file(file, data);

    std::optional<Proc> relay;
    uint16_t node_in = SEND_PORT;
    uint16_t node_out = ANSWER_PORT;
    if (t.loss_percent > 0) {
        relay.emplace(std::vector<std::string>{
            program("robust_node"), "relay", std::to_string(SEND_PORT),
            std::to_string(NODE_IN_PORT), std::to_string(NODE_OUT_PORT),
            std::to_string(ANSWER_PORT), std::to_string(t.loss_percent), "5"});
        ASSERT_TRUE(relay->wait_out("ready", WAIT_MS)) << relay->err();
        node_in = NODE_IN_PORT;
        node_out = NODE_OUT_PORT;
    }
    Node node(node_in, node_out, dir.path() / "in");

    const std::string ports =
        "-o " + std::to_string(SEND_PORT) + " -i " + std::to_string(ANSWER_PORT);
    const RunResult r = run_beside(
        t.from_stdin ? std::vector<std::string>{"/bin/sh", "-c",
                                                "exec " + program("jorvanel_send") + " " + ports +
                                                    " - " + NODE + " < " + file.string()}
                     : send_cmd({"-o", std::to_string(SEND_PORT), "-i", std::to_string(ANSWER_PORT),
                                 file.string(), NODE}),
        node.listen(), WAIT_MS);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("sent " + std::to_string(t.size) + " bytes in ", 0), 0u) << r.err;

    // The node kept the file once, as sent, under its sender's ID and the
    // time, and said so (it may still be writing when the sender is done).
    ASSERT_TRUE(node.listen().wait_out(" file=\"", WAIT_MS)) << node.listen().err();
    const std::vector<fs::path> files = node.files();
    ASSERT_EQ(files.size(), 1u);
    const std::vector<uint8_t> got = read_file(files[0]);
    EXPECT_TRUE(got == data) << "received " << got.size() << " bytes, sent " << data.size();
    EXPECT_TRUE(std::regex_match(
        files[0].filename().string(),
        std::regex(R"(1\.1\.\d+\.\d+\.\d+\.\d+\.\d+\.\d+-\d{8}T\d{6}\.\d{3}Z\.bin)")))
        << files[0];
    EXPECT_NE(node.listen().out().find(" file=\"" + files[0].string() + "\"\n"), std::string::npos)
        << node.listen().out().substr(0, 300);
    // Not on a terminal: no progress line from the gateway.
    EXPECT_EQ(node.listen().err().find('\r'), std::string::npos) << node.listen().err();

    if (relay && t.size > 10000) {
        relay->signal(SIGTERM);
        ASSERT_EQ(relay->wait_exit(WAIT_MS), 0);
        // The relay lost parts and answers, and the sender made up for them.
        EXPECT_EQ(relay->out().find("parts_dropped=0 "), std::string::npos) << relay->out();
        EXPECT_EQ(relay->out().find("acks_dropped=0"), std::string::npos) << relay->out();
        EXPECT_EQ(lines.back().find(", 0 parts resent"), std::string::npos) << lines.back();
        std::printf("%s\n%s", lines.back().c_str(), relay->out().c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SendFile,
                         testing::Values(Transfer{0, 0, false}, Transfer{45, 0, false},
                                         Transfer{46, 0, false}, Transfer{300000, 0, false},
                                         Transfer{46, 0, true}, Transfer{0, 10, false},
                                         Transfer{45, 10, false}, Transfer{46, 10, false},
                                         Transfer{300000, 10, false}),
                         [](const auto& info) {
                             return std::to_string(info.param.size) + "_bytes_" +
                                    std::to_string(info.param.loss_percent) + "_percent_lost" +
                                    (info.param.from_stdin ? "_stdin" : "");
                         });

class SendTo : public testing::Test {
  protected:
    void SetUp() override {
        use_single_interface();
        file_ = dir_.path() / "file.bin";
        write_file(file_, file_bytes(300000, 9));
    }
    fs::path in_dir() {
        fs::create_directory(dir_.path() / "in");
        return dir_.path() / "in";
    }
    std::vector<std::string> args(std::vector<std::string> extra = {}) {
        extra.push_back(file_.string());
        extra.push_back(NODE);
        return send_cmd(extra);
    }

    TempDir dir_;
    fs::path file_;
};

TEST_F(SendTo, ASilentNodeEndsTheTransferWithTheReason) {
    const RunResult r = run(args(), WAIT_MS);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("jorvanel_send: aborted: node 1.1.1.1.0.0.6.1 did not answer part 1 of "
                         "6667 after 11 tries\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("sent "), std::string::npos) << r.err;
}

// A node that is busy for over a second once it has the whole file (as a
// device storing it would be) while the answer to the last part was lost:
// the sender keeps trying the last part as long as the library itself
// would (11 tries of 163 ms), not only as long as its shorter waits on a
// fast link add up to, and finishes once the node answers again. The node
// is this test, receiving with the library.
TEST_F(SendTo, ANodeBusyForOverASecondAfterTheLastPartStillGetsItsAnswerThrough) {
    const int in = j_socket_open(0, 0, 5556);
    const int out = j_socket_open(0, 0, 5555);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    j_socket_set_id_str(in, NODE);
    j_socket_set_id_str(out, NODE);
    j_socket_set_option(in, SOCKET_FRAGMENTATION, 1);
    j_socket_set_option(in, SOCKET_BLOCKING, 0);
    ASSERT_EQ(j_socket_select(in, 0), 0);

    Proc sender(args());
    // 300 000 bytes: 6 666 full parts, then a last one of 30 bytes, the
    // only datagram shorter than a full part's 120.
    constexpr ssize_t FULL_PART = 120;
    bool delivered = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (sender.running() && std::chrono::steady_clock::now() < deadline) {
        if (j_socket_select(in, 20) <= 0) {
            sender.wait_exit(0);
            continue;
        }
        uint8_t head[256];
        const ssize_t n = ::recv(in, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
        // The first answer to the last part goes nowhere.
        const bool lose_answer = !delivered && n > 0 && n < FULL_PART;
        if (lose_answer)
            j_socket_set_ipdest_str(out, "198.51.100.99");
        j_packet* p = j_socket_recv(in, out);
        if (p != nullptr && (p->j_flags & PKT_MAY_FRAG) != 0) {
            delivered = true;
            j_socket_set_ipdest_all(out);
            // Busy: longer than the 1.13 s that the waits of 5 ms doubled
            // up to 163 ms add up to over 11 tries, shorter than 11 x 163 ms.
            usleep(1300 * 1000);
        }
        if (p != nullptr)
            j_pkt_free(p);
    }
    const std::optional<int> status = sender.wait_exit(WAIT_MS);
    j_socket_close(out);
    j_socket_close(in);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(status, 0) << sender.err();
    const auto lines = lines_of(sender.err());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("sent 300000 bytes in ", 0), 0u) << sender.err();
    EXPECT_EQ(lines.back().find(", 0 parts resent"), std::string::npos) << lines.back();
}

TEST_F(SendTo, CtrlCAbortsAndEndsWith130) {
    Proc p(args());
    usleep(300000);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(WAIT_MS), 130);
    EXPECT_NE(p.err().find("jorvanel_send: interrupted after 0 of 300000 bytes\n"),
              std::string::npos)
        << p.err();
}

TEST_F(SendTo, QuietShowsNothingButErrors) {
    Node node(5556, 5555, in_dir());
    const RunResult r = run_beside(args({"-q"}), node.listen(), WAIT_MS);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

TEST_F(SendTo, OnAPipeProgressIsAPlainLineEveryTenPercent) {
    Node node(5556, 5555, in_dir());
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = run_beside(args(), node.listen(), WAIT_MS);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    auto lines = lines_of(r.err);
    ASSERT_GE(lines.size(), 2u);
    lines.pop_back(); // the summary
    // Every 10 % once, and one more line for each 5 s without a new step.
    EXPECT_GE(lines.size(), 10u) << r.err;
    EXPECT_LE(lines.size(), 10u + static_cast<size_t>(seconds) / 5 + 1) << r.err;
    int last = 0;
    for (const std::string& line : lines) {
        const int percent = std::stoi(line.substr(0, line.find('%')));
        EXPECT_GE(percent, last) << r.err;
        EXPECT_NE(line.find("/300000 bytes"), std::string::npos) << line;
        last = percent;
    }
    EXPECT_EQ(last, 100);
}

TEST_F(SendTo, OnATerminalProgressIsOneLineRedrawnInPlace) {
    if (system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script (util-linux) is not installed: no terminal to test on";
    Node node(5556, 5555, in_dir());
    std::string cmd;
    for (const std::string& a : args())
        cmd += a + " ";
    // script gives the program a terminal as standard error (and turns each
    // line break into CR LF on the way out).
    const RunResult r = run_beside({"/bin/sh", "-c", "exec script -qfec '" + cmd + "' /dev/null"},
                                   node.listen(), WAIT_MS);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::string screen;
    for (size_t i = 0; i < r.out.size(); ++i)
        if (!(r.out[i] == '\r' && i + 1 < r.out.size() && r.out[i + 1] == '\n'))
            screen += r.out[i];
    const auto lines = lines_of(screen);
    ASSERT_EQ(lines.size(), 2u) << screen;
    // One line, redrawn: each drawing returns to its start and erases what
    // the one before left; the last says 100 %.
    const std::string& progress = lines[0];
    EXPECT_GE(count_of(progress, "\r"), 2) << progress;
    EXPECT_EQ(count_of(progress, "\r"), count_of(progress, "\x1b[K")) << progress;
    EXPECT_NE(progress.substr(progress.rfind('\r')).find("100% 300000/300000 bytes"),
              std::string::npos)
        << progress;
    EXPECT_EQ(lines[1].rfind("sent 300000 bytes in ", 0), 0u) << lines[1];
}

TEST_F(SendTo, OnATerminalListenShowsTheTransferArrivingThenTheLineNamingTheFile) {
    if (system("command -v script >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "script (util-linux) is not installed: no terminal to test on";
    const fs::path in = in_dir();
    const std::string listen = program("jorvanel_listen") + " -p 5556 -o 5555 -i " + NODE +
                               " -F files:" + in.string() + " -F kv";
    Proc tty({"/bin/sh", "-c", "exec script -qfec '" + listen + "' /dev/null"});
    ASSERT_TRUE(tty.wait_out("listening on port", WAIT_MS)) << tty.out();
    // Long enough to be drawn more than once (at most five times a second)
    // however fast the machine: a megabyte is 23 302 parts, half a second
    // at 20 us a part.
    const fs::path big = dir_.path() / "big.bin";
    write_file(big, file_bytes(1 << 20, 10));
    const RunResult sent = run_beside(send_cmd({"-q", big.string(), NODE}), tty, WAIT_MS);
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(tty.wait_out(" file=\"", WAIT_MS)) << tty.out();
    tty.signal(SIGTERM);
    tty.wait_exit(WAIT_MS);

    std::string screen;
    const std::string& raw = tty.out();
    for (size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n'))
            screen += raw[i];
    const auto lines = lines_of(screen);
    ASSERT_GE(lines.size(), 2u) << screen;
    // The line after the start-up line: the transfer's progress redrawn in
    // place (the sender and the bytes so far; the length is not known before
    // the last part), erased, then the packet line naming the file.
    const std::string& line = lines[1];
    const std::string cleared = "\r\x1b[K";
    const size_t packet_at = line.rfind(cleared);
    ASSERT_NE(packet_at, std::string::npos) << line.substr(0, 300);
    const std::string progress = line.substr(0, packet_at);
    EXPECT_GE(count_of(progress, "\r1.1."), 2) << progress;
    EXPECT_EQ(count_of(progress, "\r"), count_of(progress, "\x1b[K")) << progress;
    EXPECT_NE(progress.find(" bytes  "), std::string::npos) << progress;
    const std::string packet = line.substr(packet_at + cleared.size());
    EXPECT_NE(packet.find(" file=\"" + in.string() + "/1.1."), std::string::npos)
        << packet.substr(0, 200);
}

// The gateway's files on a full disk: a 64 KiB tmpfs mounted over the
// directory in a mount namespace of the test's own.
class FilesOnAFullDisk : public testing::Test {
  protected:
    void SetUp() override {
        use_single_interface();
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
        disk_ = dir_.path() / "disk";
        fs::create_directory(disk_);
        if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=64k") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_)
            umount2(disk_.c_str(), MNT_DETACH);
    }

    // Every name in the directory, hidden ones included.
    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& entry : fs::directory_iterator(disk_))
            all.push_back(entry.path().filename().string());
        return all;
    }

    TempDir dir_;
    fs::path disk_;
    bool mounted_ = false;
};

TEST_F(FilesOnAFullDisk, ATransferThatDoesNotFitIsReportedAndLeavesNothingAndTheNextOneIsKept) {
    const fs::path big = dir_.path() / "big.bin";
    const fs::path small = dir_.path() / "small.bin";
    write_file(big, file_bytes(300000, 3));
    const std::vector<uint8_t> small_data = file_bytes(1000, 4);
    write_file(small, small_data);
    Proc gateway({program("jorvanel_listen"), "-p", "5556", "-o", "5555", "-i", NODE, "-F",
                  "files:" + disk_.string(), "-F", "kv", "-F", "json"});
    ASSERT_TRUE(gateway.wait_err("listening on port", WAIT_MS)) << gateway.err();

    // The node took every part (the disk is the gateway's business, not
    // the sender's), then could not keep the file: it says why, names no
    // file in kv or json, and leaves neither the file nor a piece of it.
    const RunResult sent = run_beside(send_cmd({"-q", big.string(), NODE}), gateway, WAIT_MS);
    ASSERT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(gateway.wait_err("No space left on device", WAIT_MS)) << gateway.err();
    EXPECT_NE(gateway.err().find("jorvanel_listen: files:" + disk_.string() +
                                 ": cannot keep a transfer as " + disk_.string() + "/1.1."),
              std::string::npos)
        << gateway.err();
    ASSERT_TRUE(gateway.wait_out("\"fragmented\":true", WAIT_MS)) << gateway.err();
    EXPECT_EQ(gateway.out().find("file"), std::string::npos) << gateway.out().substr(0, 300);
    EXPECT_TRUE(names().empty()) << names()[0];

    // Still running and receiving: a transfer that fits is kept and named.
    const RunResult again = run_beside(send_cmd({"-q", small.string(), NODE}), gateway, WAIT_MS);
    ASSERT_EQ(again.status, 0) << again.err;
    ASSERT_TRUE(gateway.wait_out("\"file\":", WAIT_MS)) << gateway.err();
    const std::vector<std::string> kept = names();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(disk_ / kept[0]), small_data);
    const std::string path = (disk_ / kept[0]).string();
    EXPECT_EQ(count_of(gateway.out(), " file=\"" + path + "\"\n"), 1) << gateway.out().size();
    EXPECT_EQ(count_of(gateway.out(), "\"file\":\"" + path + "\"}"), 1);
    EXPECT_EQ(count_of(gateway.out(), "file"), 2);

    gateway.signal(SIGTERM);
    EXPECT_EQ(gateway.wait_exit(WAIT_MS), 0);
    EXPECT_NE(gateway.err().find("output files:" + disk_.string() + ": written 1, failed 1"),
              std::string::npos)
        << gateway.err();
}

} // namespace
