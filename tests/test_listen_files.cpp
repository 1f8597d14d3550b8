// SPDX-License-Identifier: MIT
// jorvanel_listen -F files:DIR as a unit: which packets become files, under
// which names, that nothing is overwritten or left half-written, and that
// kv and json name the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <libjorvanel/packet.h>

#include "files.h"
#include "format.h"
#include "output.h"
#include "support/wire.h"

namespace {

namespace fs = std::filesystem;
using namespace jorvanel::listen;

const uint8_t SENDER[PKT_ID_LEN] = {1, 1, 1, 1, 0, 0, 5, 1};
// 2026-12-17T14:00:00.123Z
const timespec ARRIVAL{1797516000, 123456789};
const std::string NAME = "1.1.1.1.0.0.5.1-20261217T140000.123Z.bin";

TEST(TransferFileName, IsTheSenderAndTheUtcTimeAndCountsOnWhenTaken) {
    EXPECT_EQ(transfer_file_name(SENDER, ARRIVAL, 0), NAME);
    EXPECT_EQ(transfer_file_name(SENDER, ARRIVAL, 1), "1.1.1.1.0.0.5.1-20261217T140000.123Z-2.bin");
    const uint8_t other[PKT_ID_LEN] = {255, 0, 1, 2, 3, 4, 5, 6};
    EXPECT_EQ(transfer_file_name(other, {0, 999999999}, 0),
              "255.0.1.2.3.4.5.6-19700101T000000.999Z.bin");
}

std::vector<uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using wire_test::Packet;

// A packet as the receive path hands over a finished transfer (one
// fragmentable tuple), or a plain one.
Packet packet(const std::vector<uint8_t>& data, bool transfer) {
    Packet p = wire_test::make_packet({{"fil", data}}, transfer ? 1 : 0);
    j_pkt_set_srcid(p.get(), SENDER);
    return p;
}

class FilesOutput : public testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/jorvanel-files-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        std::string error;
        out_ = make_output("files:" + dir_.string(), OutputContext{}, error);
        ASSERT_NE(out_, nullptr) << error;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // What the gateway does with one packet: the output sees it first, then
    // writes it; returns the file it named.
    std::string hand(const j_packet* p) {
        Received r(p, ARRIVAL);
        out_->annotate(r);
        out_->write(r);
        return r.file();
    }

    std::vector<std::string> names() const {
        std::vector<std::string> all;
        for (const auto& e : fs::directory_iterator(dir_))
            all.push_back(e.path().filename().string());
        std::sort(all.begin(), all.end());
        return all;
    }

    fs::path dir_;
    std::unique_ptr<Output> out_;
};

TEST_F(FilesOutput, KeepsEachTransferByteForByteAndNeverReusesAName) {
    const std::vector<uint8_t> first(300000, 0xA5);
    const std::vector<uint8_t> second = {1, 2, 3};
    // Someone's file already has the first name: it stays as it was.
    std::ofstream(dir_ / NAME) << "earlier";

    EXPECT_EQ(hand(packet(first, true).get()),
              (dir_ / "1.1.1.1.0.0.5.1-20261217T140000.123Z-2.bin").string());
    EXPECT_EQ(hand(packet(second, true).get()),
              (dir_ / "1.1.1.1.0.0.5.1-20261217T140000.123Z-3.bin").string());
    EXPECT_EQ(hand(packet({}, true).get()),
              (dir_ / "1.1.1.1.0.0.5.1-20261217T140000.123Z-4.bin").string());

    // Only finished files: no temporary one is left behind.
    // (sorted: '-' comes before '.')
    EXPECT_EQ(names(),
              (std::vector<std::string>{"1.1.1.1.0.0.5.1-20261217T140000.123Z-2.bin",
                                        "1.1.1.1.0.0.5.1-20261217T140000.123Z-3.bin",
                                        "1.1.1.1.0.0.5.1-20261217T140000.123Z-4.bin", NAME}));
    EXPECT_EQ(read_file(dir_ / NAME), (std::vector<uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    EXPECT_EQ(read_file(dir_ / "1.1.1.1.0.0.5.1-20261217T140000.123Z-2.bin"), first);
    EXPECT_EQ(read_file(dir_ / "1.1.1.1.0.0.5.1-20261217T140000.123Z-3.bin"), second);
    EXPECT_TRUE(read_file(dir_ / "1.1.1.1.0.0.5.1-20261217T140000.123Z-4.bin").empty());
    EXPECT_EQ(out_->counters().written, 3u);
}

TEST_F(FilesOutput, APlainPacketIsNoFile) {
    EXPECT_EQ(hand(packet({1, 2, 3}, false).get()), "");
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(out_->counters().written, 0u);
}

TEST_F(FilesOutput, KvAndJsonNameTheFile) {
    const Packet p = packet({'h', 'i'}, true);
    Received r(p.get(), ARRIVAL);
    const std::string before = r.json();
    out_->annotate(r);
    const std::string path = (dir_ / NAME).string();
    ASSERT_EQ(r.file(), path);
    EXPECT_EQ(before.find("\"file\""), std::string::npos);
    EXPECT_NE(r.json().find("\"file\":\"" + path + "\"}"), std::string::npos) << r.json();
    const std::string kv = packet_kv(r.packet(), r.when(), r.file());
    EXPECT_EQ(kv.substr(kv.size() - path.size() - 8), " file=\"" + path + "\"") << kv;
}

TEST(FilesOutputSpec, RefusesWhatIsNoWritableDirectory) {
    struct Row {
        std::string spec;
        std::string error;
    };
    char file[] = "/tmp/jorvanel-files-notdir-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    for (const Row& row : std::vector<Row>{
             {"files:", "-F files:DIR needs a directory"},
             {"files:/nonexistent/dir", "-F files:/nonexistent/dir: No such file or directory"},
             {std::string("files:") + file, ": Not a directory"}}) {
        std::string error;
        EXPECT_EQ(make_output(row.spec, OutputContext{}, error), nullptr) << row.spec;
        EXPECT_NE(error.find(row.error), std::string::npos) << row.spec << ": " << error;
    }
    unlink(file);
}

} // namespace
