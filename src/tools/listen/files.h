// SPDX-License-Identifier: MIT
// -F files:DIR, the output that keeps every reassembled transfer as a file,
// and the writer thread that does the disk work for it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <libjorvanel/packet.h>

#include "output.h"

namespace jorvanel::listen {

// "1.1.1.1.0.0.6.1-20261217T140000.123Z.bin": the sender and the UTC time
// of arrival to the millisecond (no colons, so the name is safe to copy
// anywhere); attempt n > 0 (the name was taken) adds "-<n+1>" before
// ".bin".
std::string transfer_file_name(const uint8_t src[PKT_ID_LEN], timespec when, unsigned attempt);

// A finished transfer on its way to the disk. It owns the packet, so that
// the outputs can write it once its file is kept; `data` are the transfer's
// bytes inside that packet, found by the receive loop, so that the writer
// needs no library call.
struct FileJob {
    Received received;
    std::span<const uint8_t> data;
    // Set by the writer: the file kept, or, when it could not be kept, an
    // empty path and why ("cannot keep a transfer as …: reason").
    std::string path;
    std::string error;
};

// How much may wait for the disk. A job is always taken when nothing is
// waiting, however large, so that any transfer the library accepts can be
// kept.
struct FileWriterLimits {
    size_t max_jobs = 256;
    size_t max_bytes = 64u * 1024u * 1024u;
};

// One thread that runs `sink` on each job, in the order pushed, and hands
// the jobs back done in that same order. The receive loop pushes and takes
// back; the sink runs on the writer's thread only, so it must not call the
// library (see docs/threads.md) and may touch nothing but the job and what
// it owns itself. Destroying the writer runs the sink on every job still
// queued before the thread ends: nothing pushed is dropped.
class FileWriter {
  public:
    using Sink = std::function<void(FileJob&)>;

    // Starts the thread; throws std::system_error when it cannot.
    FileWriter(Sink sink, FileWriterLimits limits);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // Queues the job unless the queue is full; false (and `job` untouched)
    // when it is.
    bool try_push(FileJob& job);
    // Queues the job, waiting as long as the queue is full.
    void push(FileJob job);
    // Moves the jobs done so far to the end of `done`, in the order pushed.
    void take_done(std::vector<FileJob>& done);
    // Waits until every job pushed is done.
    void wait_all();
    // Readable while done jobs wait to be taken (an eventfd): the receive
    // loop waits on it, so that a file's line comes as soon as it is kept.
    int wake_fd() const { return wake_fd_; }
    // Jobs pushed and not yet done, and their bytes.
    size_t pending_jobs() const;
    size_t pending_bytes() const;

  private:
    bool has_room(size_t bytes) const;
    void run();

    Sink sink_;
    FileWriterLimits limits_;
    int wake_fd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable work_; // a job was queued, or the end is asked
    std::condition_variable room_; // a job was done
    std::deque<FileJob> queue_;    // waiting for the sink
    std::deque<FileJob> done_;     // waiting to be taken
    size_t pending_jobs_ = 0;      // queued or in the sink
    size_t pending_bytes_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

// -F files:DIR with other limits than the default ones (for tests).
std::unique_ptr<Output> make_files_output(std::string_view spec, std::string_view arg,
                                          const OutputContext& ctx, FileWriterLimits limits,
                                          std::string& error);

} // namespace jorvanel::listen
