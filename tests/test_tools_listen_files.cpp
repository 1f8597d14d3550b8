// SPDX-License-Identifier: MIT
// jorvanel_listen -F files:DIR end to end in a private network namespace,
// on a disk that stalls: the test holds every file the gateway opens in DIR
// with a fanotify permission event, as a hung or very slow disk would hold
// the writer. Meanwhile the gateway goes on answering transfers and showing
// other nodes' packets; once the disk moves again the files appear and
// their lines follow in the order the transfers came. Ended while a file is
// held, the gateway writes it before it exits; killed, it leaves no file
// under a final name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <libjorvanel/packet.h>
#include <libjorvanel/socket.h>

#include "support/file_bytes.h"
#include "support/disk_stall.h"
#include "support/wire.h"
#include "tools/net.h"
#include "tools/proc.h"

namespace {

namespace fs = std::filesystem;
using file_test::file_bytes;
using file_test::read_file;
using file_test::write_file;
using namespace jorvanel_test;

constexpr const char* NODE = "1.1.1.1.0.0.6.1";
constexpr const char* OTHER_NODE = "1.1.1.1.0.0.6.9";
// The gateway takes parts on 5556 and answers on 5555, where jorvanel_send
// sends and listens by default.
constexpr uint16_t GATEWAY_PORT = 5556;
constexpr int WAIT_MS = 60000;

class FilesOnAStalledDisk : public testing::Test {
  protected:
    void SetUp() override {
        use_single_interface();
        char name[] = "/tmp/jorvanel-stall-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        fs::create_directory(dir_ / "in");
        DiskStall probe(in());
        if (!probe.works())
            GTEST_SKIP() << "no fanotify permission events here (" << std::strerror(errno)
                         << "): cannot stall the disk";
    }

    // Starts the gateway, then stalls its disk.
    void start(uint16_t in_port = GATEWAY_PORT, uint16_t out_port = 5555) {
        gateway_ = std::make_unique<Proc>(std::vector<std::string>{
            program("jorvanel_listen"), "-p", std::to_string(in_port), "-o",
            std::to_string(out_port), "-i", NODE, "-F", "files:" + in().string(), "-F", "kv"});
        ASSERT_TRUE(gateway_->wait_err("listening on port", WAIT_MS)) << gateway_->err();
        stall_ = std::make_unique<DiskStall>(in());
        ASSERT_TRUE(stall_->works());
    }
    void TearDown() override {
        // The gateway first, while its writer may still be held.
        gateway_.reset();
        stall_.reset();
        fs::remove_all(dir_);
    }

    fs::path in() const { return dir_ / "in"; }

    // Names in DIR that are not hidden: files kept under their final name.
    std::vector<std::string> kept() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(in()))
            if (e.path().filename().string()[0] != '.')
                names.push_back(e.path().filename().string());
        return names;
    }

    // Sends a file with jorvanel_send while the gateway's output is read
    // on; the sender's exit status.
    std::optional<int> send(const std::vector<uint8_t>& data, const std::string& name) {
        const fs::path file = dir_ / name;
        write_file(file, data);
        Proc sender({program("jorvanel_send"), "-q", file.string(), NODE});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        const std::string never(1, '\0');
        while (sender.running() && std::chrono::steady_clock::now() < deadline) {
            gateway_->wait_out(never, 10);
            sender.wait_exit(10);
        }
        return sender.wait_exit(5000);
    }

    // One plain packet from another node.
    void send_plain() {
        const int s = j_socket_open(0, 0, GATEWAY_PORT);
        ASSERT_GE(s, 0);
        ASSERT_EQ(j_socket_set_id_str(s, OTHER_NODE), 0);
        const wire_test::Packet p = wire_test::make_packet({{"tmp", {0x15, 0x05}}});
        EXPECT_EQ(j_socket_send(s, p.get()), 1);
        j_socket_close(s);
    }

    // The files that the kv lines name, in the order of the lines.
    std::vector<std::string> named_files() {
        std::vector<std::string> files;
        const std::string& out = gateway_->out();
        const std::string key = " file=\"";
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
            const size_t start = at + key.size();
            files.push_back(out.substr(start, out.find('"', start) - start));
        }
        return files;
    }

    fs::path dir_;
    std::unique_ptr<Proc> gateway_;
    std::unique_ptr<DiskStall> stall_;
};

TEST_F(FilesOnAStalledDisk, TheGatewayGoesOnAndNamesEachFileOnceKeptInTheOrderTheyCame) {
    const std::vector<uint8_t> first = file_bytes(30000, 1);
    const std::vector<uint8_t> second = file_bytes(20000, 2);
    ASSERT_NO_FATAL_FAILURE(start());

    // The first transfer ends (its last part answered) and its file is
    // held by the disk.
    ASSERT_EQ(send(first, "first.bin"), 0);
    ASSERT_TRUE(stall_->holding(1, WAIT_MS));

    // Meanwhile another node's packet is shown, and a whole second transfer
    // is taken, every part and the last one answered.
    send_plain();
    ASSERT_TRUE(gateway_->wait_out(std::string("src=") + OTHER_NODE, WAIT_MS)) << gateway_->err();
    ASSERT_EQ(send(second, "second.bin"), 0);
    // Nothing is named before it is kept, and the wait shows in the
    // counters.
    gateway_->signal(SIGUSR1);
    ASSERT_TRUE(gateway_->wait_err("writing 2", WAIT_MS)) << gateway_->err();
    EXPECT_TRUE(kept().empty()) << kept()[0];
    EXPECT_EQ(gateway_->out().find(" file=\""), std::string::npos);

    // The disk moves again: both files, and their lines in the order the
    // transfers came, after the other node's line.
    stall_->release();
    ASSERT_TRUE(gateway_->wait_out(" file=\"", WAIT_MS, 2)) << gateway_->err();
    const std::vector<std::string> files = named_files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(read_file(files[0]) == first);
    EXPECT_TRUE(read_file(files[1]) == second);
    EXPECT_EQ(kept().size(), 2u);
    EXPECT_LT(gateway_->out().find(std::string("src=") + OTHER_NODE),
              gateway_->out().find(" file=\""));

    gateway_->signal(SIGTERM);
    EXPECT_EQ(gateway_->wait_exit(WAIT_MS), 0);
    EXPECT_NE(gateway_->err().find("output files:" + in().string() + ": written 2, failed 0"),
              std::string::npos)
        << gateway_->err();
}

// The answer to the last part is lost (the test relays between sender and
// gateway and drops it) while the gateway's disk holds the file: the
// sender's repeat of the last part is answered at once, and the sender ends
// well, where a gateway busy with the disk would let it give up.
TEST_F(FilesOnAStalledDisk, ARepeatOfTheLastPartIsAnsweredWhileTheFileIsHeld) {
    // Sender -> 7300 -> relay -> 7302 gateway; gateway -> 7303 -> relay ->
    // 7301 sender.
    constexpr uint16_t PARTS_IN = 7300, ANSWERS_OUT = 7301, GATEWAY_IN = 7302, ANSWERS_IN = 7303;
    ASSERT_NO_FATAL_FAILURE(start(GATEWAY_IN, ANSWERS_IN));
    Fd parts = udp_bind(PARTS_IN);
    Fd answers = udp_bind(ANSWERS_IN);
    ASSERT_TRUE(parts && answers);
    // 444 full parts and a shorter last one.
    const std::vector<uint8_t> data = file_bytes(20000, 4);
    const fs::path file = dir_ / "file.bin";
    write_file(file, data);
    Proc sender({program("jorvanel_send"), "-q", "-o", std::to_string(PARTS_IN), "-i",
                 std::to_string(ANSWERS_OUT), file.string(), NODE});

    size_t full_part = 0;
    int parts_seen = 0;
    int last_parts = 0;
    int dropped = 0;
    const std::string never(1, '\0');
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (sender.running() && std::chrono::steady_clock::now() < deadline) {
        pollfd p[2] = {{parts.get(), POLLIN, 0}, {answers.get(), POLLIN, 0}};
        if (poll(p, 2, 10) > 0) {
            if ((p[0].revents & POLLIN) != 0)
                if (const auto d = udp_recv(parts.get(), 0)) {
                    // The first part may differ; the second is a full one.
                    if (++parts_seen == 2)
                        full_part = d->size();
                    if (parts_seen > 2 && d->size() < full_part)
                        ++last_parts;
                    udp_send(GATEWAY_IN, *d);
                }
            // Every answer between the first copy of the last part and its
            // repeat is lost (a late answer to an earlier part too, so
            // that the sender must repeat the last part).
            if ((p[1].revents & POLLIN) != 0)
                if (const auto d = udp_recv(answers.get(), 0)) {
                    if (last_parts == 1)
                        ++dropped;
                    else
                        udp_send(ANSWERS_OUT, *d);
                }
        }
        gateway_->wait_out(never, 0);
    }
    EXPECT_EQ(sender.wait_exit(5000), 0) << sender.err();
    EXPECT_GE(dropped, 1);
    EXPECT_GE(last_parts, 2) << "the last part was not repeated";
    // The file was held all along, and is kept once the disk moves.
    ASSERT_TRUE(stall_->holding(1, WAIT_MS));
    EXPECT_TRUE(kept().empty());
    stall_->release();
    ASSERT_TRUE(gateway_->wait_out(" file=\"", WAIT_MS)) << gateway_->err();
    const std::vector<std::string> files = named_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(read_file(files[0]) == data);
}

// Ended while a file is held: SIGTERM waits for it to be kept and named;
// SIGKILL leaves no file under a final name.
TEST_F(FilesOnAStalledDisk, AnEndWritesTheFileHeldAndAKillLeavesNoFinalName) {
    struct Case {
        int sig;
        bool kept;
    };
    const std::vector<uint8_t> data = file_bytes(10000, 3);
    for (const Case c : {Case{SIGTERM, true}, Case{SIGKILL, false}}) {
        SCOPED_TRACE(strsignal(c.sig));
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_EQ(send(data, "file.bin"), 0);
        ASSERT_TRUE(stall_->holding(1, WAIT_MS));
        gateway_->signal(c.sig);
        if (c.kept) {
            // It cannot end before the file is kept.
            ASSERT_TRUE(gateway_->wait_err("writing 1 more transfer", WAIT_MS)) << gateway_->err();
            EXPECT_FALSE(gateway_->wait_exit(300).has_value());
            stall_->release();
            EXPECT_EQ(gateway_->wait_exit(WAIT_MS), 0);
            const std::vector<std::string> files = named_files();
            ASSERT_EQ(files.size(), 1u) << gateway_->err();
            EXPECT_TRUE(read_file(files[0]) == data);
            EXPECT_EQ(kept().size(), 1u);
            EXPECT_NE(gateway_->err().find(": written 1, failed 0"), std::string::npos)
                << gateway_->err();
            fs::remove(files[0]);
        } else {
            EXPECT_EQ(gateway_->wait_exit(WAIT_MS), 128 + SIGKILL);
            stall_->release();
            EXPECT_TRUE(kept().empty()) << kept()[0];
        }
        gateway_.reset();
        stall_.reset();
    }
}

} // namespace
