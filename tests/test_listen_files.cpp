// SPDX-License-Identifier: MIT
// jorvanel_listen -F files:DIR as a unit: which packets become files, under
// which names, that nothing is overwritten or left half-written, that kv and
// json name the file, and the writer thread behind it: jobs done in the
// order taken, a bounded queue that makes the receive loop wait when full,
// and every job written before the writer ends.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libjorvanel/packet.h>

#include "files.h"
#include "format.h"
#include "output.h"
#include "support/file_bytes.h"
#include "support/disk_stall.h"
#include "support/wire.h"

namespace {

namespace fs = std::filesystem;
using file_test::read_file;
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

using wire_test::Packet;

// A packet as the receive path hands over a finished transfer (one
// fragmentable tuple), or a plain one.
PacketPtr packet(const std::vector<uint8_t>& data, bool transfer) {
    Packet p = wire_test::make_packet({{"fil", data}}, transfer ? 1 : 0);
    j_pkt_set_srcid(p.get(), SENDER);
    return PacketPtr(p.release());
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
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

    // What the gateway does with one packet: the output may hold it back
    // until its file is kept; returns the file named when it hands it on.
    std::string hand(PacketPtr p) {
        Received r(std::move(p), ARRIVAL);
        if (!out_->hold(r)) {
            out_->write(r);
            return r.file();
        }
        std::vector<Received> ready;
        out_->release(ready, true);
        EXPECT_EQ(ready.size(), 1u);
        return ready.empty() ? "" : ready[0].file();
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

    EXPECT_EQ(hand(packet(first, true)),
              (dir_ / "1.1.1.1.0.0.5.1-20261217T140000.123Z-2.bin").string());
    EXPECT_EQ(hand(packet(second, true)),
              (dir_ / "1.1.1.1.0.0.5.1-20261217T140000.123Z-3.bin").string());
    EXPECT_EQ(hand(packet({}, true)),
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
    EXPECT_EQ(hand(packet({1, 2, 3}, false)), "");
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(out_->counters().written, 0u);
}

// Transfers are handed on only once their files are kept, in the order
// they came, each naming its file (which kv and json then show); the loop
// learns of it through the writer's descriptor.
TEST_F(FilesOutput, HandsTransfersOnOnceKeptInTheirOrderAndKvAndJsonNameTheFile) {
    constexpr int COUNT = 20;
    for (int i = 0; i < COUNT; ++i) {
        Received r(packet(std::vector<uint8_t>(1000 * static_cast<size_t>(i), uint8_t(i)), true),
                   ARRIVAL);
        ASSERT_TRUE(out_->hold(r));
    }
    std::vector<pollfd> fds;
    out_->add_pollfds(fds);
    ASSERT_EQ(fds.size(), 1u);
    std::vector<Received> ready;
    while (ready.size() < COUNT) {
        ASSERT_TRUE(readable(fds[0].fd, 30000)) << ready.size() << " handed on";
        out_->release(ready, false);
    }
    ASSERT_EQ(ready.size(), size_t{COUNT});
    for (int i = 0; i < COUNT; ++i) {
        const Received& r = ready[static_cast<size_t>(i)];
        const std::string expected = (dir_ / (i == 0 ? NAME
                                                     : "1.1.1.1.0.0.5.1-20261217T140000.123Z-" +
                                                           std::to_string(i + 1) + ".bin"))
                                         .string();
        ASSERT_EQ(r.file(), expected);
        EXPECT_EQ(read_file(r.file()), std::vector<uint8_t>(1000 * size_t(i), uint8_t(i)));
        EXPECT_NE(r.json().find("\"file\":\"" + expected + "\"}"), std::string::npos) << r.json();
        const std::string kv = packet_kv(r.packet(), r.when(), r.file());
        EXPECT_EQ(kv.substr(kv.size() - expected.size() - 8), " file=\"" + expected + "\"") << kv;
    }
    EXPECT_EQ(names().size(), size_t{COUNT}); // no temporary file left
    EXPECT_EQ(out_->counters().written, uint64_t{COUNT});
    EXPECT_EQ(out_->state(), "writing 0");
}

// With the disk stalled and room for one transfer only, the next one makes
// the receive loop wait, which it says; once the disk moves both are kept,
// in order.
TEST_F(FilesOutput, AFullQueueMakesTheLoopWaitAndSaysSo) {
    std::string error;
    const std::string spec = "files:" + dir_.string();
    auto out =
        make_files_output(spec, dir_.string(), OutputContext{}, FileWriterLimits{1, 1000}, error);
    ASSERT_NE(out, nullptr) << error;
    jorvanel_test::DiskStall stall(dir_);
    if (!stall.works())
        GTEST_SKIP() << "no fanotify permission events here: cannot stall the disk";
    Received first(packet({1}, true), ARRIVAL);
    ASSERT_TRUE(out->hold(first));
    ASSERT_TRUE(stall.holding(1, 30000));

    testing::internal::CaptureStderr();
    auto second = std::async(std::launch::async, [&] {
        Received r(packet({2, 2}, true), ARRIVAL);
        return out->hold(r);
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    stall.release();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(second.get());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("jorvanel_listen: " + spec +
                        ": the disk is behind (1 transfer, 1 bytes to write): receiving waits "
                        "for it\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("jorvanel_listen: " + spec + ": receiving again after "), std::string::npos)
        << said;

    std::vector<Received> ready;
    out->release(ready, true);
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(read_file(ready[0].file()), std::vector<uint8_t>{1});
    EXPECT_EQ(read_file(ready[1].file()), (std::vector<uint8_t>{2, 2}));
    EXPECT_EQ(out->state(), "writing 0, waited for the disk 1 times");
}

// ---- The writer thread, with a sink the test controls ----------------------

// Stands for a disk the test makes slow: each job waits in the sink until
// the test lets it through, and the sink notes the order of the jobs (by
// their packets' sequence numbers).
class Gate {
  public:
    void let_through(int n) {
        const std::lock_guard lock(mutex_);
        allowed_ += n;
        changed_.notify_all();
    }
    void pass(FileJob& job) {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return passed_ < allowed_; });
        ++passed_;
        order_.push_back(j_pkt_get_seq(job.received.packet()));
        job.path = "kept";
    }
    // True once n jobs have reached the sink.
    bool entered(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= n; });
    }
    std::vector<int> order() {
        const std::lock_guard lock(mutex_);
        return order_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int allowed_ = 0;
    int entered_ = 0;
    int passed_ = 0;
    std::vector<int> order_;
};

FileJob job_of(int seq, size_t size) {
    PacketPtr p = packet(std::vector<uint8_t>(size, uint8_t(seq)), true);
    j_pkt_set_seq(p.get(), static_cast<uint8_t>(seq));
    const j_acl_tuple* t = j_acl_first(p.get());
    return FileJob{Received(std::move(p), ARRIVAL), {t->acl_data, t->acl_len}, {}, {}};
}

std::vector<int> seqs_of(const std::vector<FileJob>& jobs) {
    std::vector<int> seqs;
    for (const FileJob& j : jobs)
        seqs.push_back(j_pkt_get_seq(j.received.packet()));
    return seqs;
}

class Writer : public testing::Test {
  protected:
    std::unique_ptr<FileWriter> start(FileWriterLimits limits) {
        return std::make_unique<FileWriter>([this](FileJob& j) { gate_.pass(j); }, limits);
    }
    Gate gate_;
};

TEST_F(Writer, HandsJobsBackInTheOrderPushedAndWakesTheLoop) {
    auto writer = start({});
    for (int i = 0; i < 10; ++i)
        writer->push(job_of(i, 10));
    std::vector<FileJob> done;
    writer->take_done(done);
    EXPECT_TRUE(done.empty());
    EXPECT_FALSE(readable(writer->wake_fd(), 0));
    EXPECT_EQ(writer->pending_jobs(), 10u);
    EXPECT_EQ(writer->pending_bytes(), 100u);

    gate_.let_through(3);
    while (done.size() < 3) {
        ASSERT_TRUE(readable(writer->wake_fd(), 30000));
        writer->take_done(done);
    }
    EXPECT_EQ(seqs_of(done), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(done[0].path, "kept");
    // The data stayed with the packet all along.
    EXPECT_EQ(done[2].data.size(), 10u);
    EXPECT_EQ(done[2].data[9], 2);

    gate_.let_through(7);
    writer->wait_all();
    writer->take_done(done);
    EXPECT_EQ(seqs_of(done), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(gate_.order(), seqs_of(done));
    EXPECT_EQ(writer->pending_jobs(), 0u);
    EXPECT_EQ(writer->pending_bytes(), 0u);
    EXPECT_FALSE(readable(writer->wake_fd(), 0));
}

// Full by count or by bytes: try_push says so and keeps the job; push
// waits until the writer has made room; a job larger than the whole bound
// goes in alone.
TEST_F(Writer, AFullQueueRefusesOrMakesThePusherWaitForRoom) {
    struct Case {
        const char* name;
        FileWriterLimits limits;
        std::vector<size_t> fits; // sizes taken before the queue is full
        size_t refused;           // the size that then waits
    };
    for (const Case& c : std::vector<Case>{
             {"by count", {2, 1000}, {10, 10}, 10},
             {"by bytes", {100, 1000}, {600, 400}, 1},
             {"one over the bound", {100, 1000}, {5000}, 0},
         }) {
        SCOPED_TRACE(c.name);
        Gate gate;
        auto writer = std::make_unique<FileWriter>([&gate](FileJob& j) { gate.pass(j); }, c.limits);
        int seq = 0;
        for (const size_t size : c.fits) {
            FileJob job = job_of(seq++, size);
            ASSERT_TRUE(writer->try_push(job));
        }
        FileJob refused = job_of(seq, c.refused);
        EXPECT_FALSE(writer->try_push(refused));
        // Untouched: the caller still has its packet and data.
        ASSERT_NE(refused.received.packet(), nullptr);
        EXPECT_EQ(refused.data.size(), c.refused);

        std::atomic<bool> pushed{false};
        auto pusher = std::async(std::launch::async, [&] {
            writer->push(std::move(refused));
            pushed = true;
        });
        // Still waiting while the first job is in the sink.
        ASSERT_TRUE(gate.entered(1));
        EXPECT_EQ(pusher.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        EXPECT_FALSE(pushed);
        gate.let_through(1);
        EXPECT_EQ(pusher.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_TRUE(pushed);
        gate.let_through(100);
        writer->wait_all();
        std::vector<FileJob> done;
        writer->take_done(done);
        EXPECT_EQ(done.size(), c.fits.size() + 1);
        EXPECT_EQ(gate.order().back(), seq);
    }
}

// The gateway ends: every job pushed is written before the writer is gone,
// also those still queued behind a slow one.
TEST_F(Writer, EndingWritesEveryJobStillQueued) {
    auto writer = start({});
    for (int i = 0; i < 5; ++i)
        writer->push(job_of(i, 100));
    ASSERT_TRUE(gate_.entered(1));
    auto ender = std::async(std::launch::async, [&] { writer.reset(); });
    EXPECT_EQ(ender.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    gate_.let_through(5);
    EXPECT_EQ(ender.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(gate_.order(), (std::vector<int>{0, 1, 2, 3, 4}));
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
