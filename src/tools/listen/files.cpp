// SPDX-License-Identifier: MIT
// -F files:DIR: every reassembled transfer (a packet whose single tuple was
// put together from parts) is kept as DIR/<src>-<UTC time>.bin. The bytes
// go to a hidden temporary file first, which is synced and then renamed to
// its name without replacing anything (and the directory synced), so a
// reader of DIR never sees half a file and no earlier file is overwritten.
//
// The disk work runs on a writer thread of its own, so that the receive
// loop goes on answering parts, repeats of a last part and other nodes
// while a large file is synced or the disk is slow. The output holds each
// transfer's packet back from the other outputs until its file is kept:
// the kv and json lines (and MQTT, stores) come only then, naming a file
// that exists under its final name, in the order the transfers arrived.
// Packets that are no transfer are not held: their lines may come before
// the line of a transfer that arrived earlier and is still being written.
//
// At most 256 transfers or 64 MiB (FileWriterLimits) wait for the disk.
// When more arrive, the receive loop waits for room (and says so on
// standard error): the sender was told that every part arrived, so a
// transfer is never dropped for want of room, and memory stays bounded
// (those already written are handed on at the next pass of the loop). At
// the end every transfer taken is written before the gateway exits.
//
// When the gateway runs on a terminal (standard output and standard error
// both), a transfer still arriving is shown as one progress line on
// standard error, redrawn in place and cleared before each packet line.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>
#include <vector>

#include <libjorvanel/socket.h>
#include <libjorvanel/util.h>

#include "files.h"
#include "format.h"
#include "output.h"
#include "send_progress.h"

namespace jorvanel::listen {

std::string transfer_file_name(const uint8_t src[PKT_ID_LEN], timespec when, unsigned attempt) {
    std::tm tm{};
    gmtime_r(&when.tv_sec, &tm);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>((when.tv_nsec / 1000000) % 1000));
    std::string name = node_id_text(src);
    name += '-';
    name += stamp;
    if (attempt > 0) {
        name += '-';
        name += std::to_string(attempt + 1);
    }
    name += ".bin";
    return name;
}

FileWriter::FileWriter(Sink sink, FileWriterLimits limits)
    : sink_(std::move(sink)), limits_(limits) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    // The thread takes no signal meant for the process: SIGINT, SIGTERM and
    // SIGUSR1 go to the receive loop, whose wait they end at once.
    sigset_t only_faults;
    sigset_t before;
    sigfillset(&only_faults);
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigdelset(&only_faults, sig);
    pthread_sigmask(SIG_BLOCK, &only_faults, &before);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::close(wake_fd_);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

FileWriter::~FileWriter() {
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    work_.notify_one();
    thread_.join();
    ::close(wake_fd_);
}

bool FileWriter::has_room(size_t bytes) const {
    return pending_jobs_ == 0 ||
           (pending_jobs_ < limits_.max_jobs && pending_bytes_ <= limits_.max_bytes &&
            bytes <= limits_.max_bytes - pending_bytes_);
}

bool FileWriter::try_push(FileJob& job) {
    {
        const std::lock_guard lock(mutex_);
        if (!has_room(job.data.size()))
            return false;
        pending_bytes_ += job.data.size();
        ++pending_jobs_;
        queue_.push_back(std::move(job));
    }
    work_.notify_one();
    return true;
}

void FileWriter::push(FileJob job) {
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return has_room(job.data.size()); });
        pending_bytes_ += job.data.size();
        ++pending_jobs_;
        queue_.push_back(std::move(job));
    }
    work_.notify_one();
}

void FileWriter::take_done(std::vector<FileJob>& done) {
    // Reset before taking: a job done after this read wakes the loop again.
    uint64_t count = 0;
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    const std::lock_guard lock(mutex_);
    while (!done_.empty()) {
        done.push_back(std::move(done_.front()));
        done_.pop_front();
    }
}

void FileWriter::wait_all() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return pending_jobs_ == 0; });
}

size_t FileWriter::pending_jobs() const {
    const std::lock_guard lock(mutex_);
    return pending_jobs_;
}

size_t FileWriter::pending_bytes() const {
    const std::lock_guard lock(mutex_);
    return pending_bytes_;
}

void FileWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return !queue_.empty() || ending_; });
        // Asked to end: only once everything queued is written.
        if (queue_.empty())
            return;
        FileJob job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            sink_(job);
        } catch (const std::bad_alloc&) {
            job.path.clear();
            job.error = "cannot keep a transfer: out of memory";
        }
        lock.lock();
        pending_bytes_ -= job.data.size();
        --pending_jobs_;
        done_.push_back(std::move(job));
        room_.notify_all();
        const uint64_t one = 1;
        while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

namespace {

// Tries after which a name that keeps being taken is given up (a directory
// being filled by someone else as fast as we look).
constexpr unsigned MAX_NAME_TRIES = 1000;
// Senders followed at once for the progress line; the oldest is forgotten.
constexpr size_t MAX_WATCHED = 16;

using jorvanel::tools::ProgressMeter;
using jorvanel::tools::ProgressStyle;
using jorvanel::tools::TransferReading;

// A sender whose transfer may be arriving.
struct Watched {
    uint8_t id[PKT_ID_LEN];
    ProgressMeter meter;
    uint64_t done = 0;
    Millis moved_at = 0;
};

// Renames without replacing: EEXIST when the name is taken. Filesystems
// without the no-replace rename get a hard link and an unlink, which is
// just as safe.
int rename_no_replace(int dir_fd, const std::string& from, const std::string& to) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0)
        return -1;
    ::unlinkat(dir_fd, from.c_str(), 0);
    return 0;
}

bool write_all(int fd, const uint8_t* data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The disk work of one transfer, on the writer thread: only system calls
// on the directory, and the job's own bytes.
class TransferKeeper {
  public:
    TransferKeeper(std::string dir, int dir_fd) : dir_(std::move(dir)), dir_fd_(dir_fd) {}

    void operator()(FileJob& job) const {
        const j_packet* p = job.received.packet();
        keep(p->j_src_id, job.received.when(), job.data, job);
    }

  private:
    void keep(const uint8_t* src, timespec when, std::span<const uint8_t> data,
              FileJob& job) const {
        // Hidden, and named by this process, so that nothing else takes it.
        // A failure is reported under the name the file would have had.
        const std::string first_name = transfer_file_name(src, when, 0);
        std::string tmp = ".";
        tmp += first_name;
        tmp += '.';
        tmp += std::to_string(::getpid());
        tmp += ".part";
        const int fd = ::openat(dir_fd_, tmp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return failed(job, first_name, errno, nullptr);
        const bool written = write_all(fd, data.data(), data.size()) && ::fsync(fd) == 0;
        const int err = errno;
        if (::close(fd) != 0 || !written)
            return failed(job, first_name, written ? errno : err, tmp.c_str());
        for (unsigned attempt = 0; attempt < MAX_NAME_TRIES; ++attempt) {
            const std::string name = transfer_file_name(src, when, attempt);
            if (rename_no_replace(dir_fd_, tmp, name) == 0) {
                // The new name itself survives a power cut only once the
                // directory is synced; a failure there leaves the file in
                // place, and is not worth losing it for.
                ::fsync(dir_fd_);
                job.path = dir_;
                job.path += '/';
                job.path += name;
                return;
            }
            if (errno != EEXIST)
                return failed(job, name, errno, tmp.c_str());
        }
        failed(job, first_name, EEXIST, tmp.c_str());
    }

    // Says why a file could not be kept and removes what was begun.
    void failed(FileJob& job, const std::string& name, int err, const char* leftover) const {
        job.path.clear();
        // strerror() may share a buffer with the receive loop's thread.
        job.error = "cannot keep a transfer as " + dir_ + "/" + name + ": " +
                    std::generic_category().message(err);
        if (leftover != nullptr)
            ::unlinkat(dir_fd_, leftover, 0);
    }

    std::string dir_;
    int dir_fd_;
};

class FilesOutput final : public Output {
  public:
    FilesOutput(std::string spec, std::string dir, int dir_fd, bool progress,
                FileWriterLimits limits)
        : Output(std::move(spec)), dir_(std::move(dir)), dir_fd_(dir_fd), progress_(progress),
          writer_(TransferKeeper(dir_, dir_fd), limits) {}
    ~FilesOutput() override {
        // The writer ends (after the jobs it still has) before the
        // directory it writes in is closed.
        writer_.wait_all();
        ::close(dir_fd_);
    }
    FilesOutput(const FilesOutput&) = delete;
    FilesOutput& operator=(const FilesOutput&) = delete;

    bool hold(Received& r) override {
        // A packet line is about to be written: the progress line makes way
        // and is drawn again after it.
        clear_line();
        const j_packet* p = r.packet();
        const j_acl_tuple* t = j_acl_first(p);
        if ((p->j_flags & PKT_MAY_FRAG) == 0 || t == nullptr)
            return false;
        FileJob job{std::move(r), {t->acl_data, t->acl_len}, {}, {}};
        if (writer_.try_push(job))
            return true;
        // The disk is behind: the loop waits for room rather than drop a
        // transfer its sender was told had arrived.
        ++waits_;
        const size_t jobs = writer_.pending_jobs();
        std::fprintf(stderr,
                     "jorvanel_listen: %s: the disk is behind (%zu transfer%s, %zu bytes to "
                     "write): receiving waits for it\n",
                     spec_.c_str(), jobs, jobs == 1 ? "" : "s", writer_.pending_bytes());
        const Millis start = steady_now();
        writer_.push(std::move(job));
        std::fprintf(stderr, "jorvanel_listen: %s: receiving again after %lld ms\n", spec_.c_str(),
                     static_cast<long long>(steady_now() - start));
        return true;
    }

    void release(std::vector<Received>& ready, bool all) override {
        if (all) {
            const size_t left = writer_.pending_jobs();
            if (left > 0)
                std::fprintf(stderr, "jorvanel_listen: %s: writing %zu more transfer%s\n",
                             spec_.c_str(), left, left == 1 ? "" : "s");
            writer_.wait_all();
        }
        writer_.take_done(done_);
        if (done_.empty())
            return;
        clear_line();
        for (FileJob& job : done_) {
            if (job.path.empty()) {
                ++counters_.failed;
                std::fprintf(stderr, "jorvanel_listen: %s: %s\n", spec_.c_str(), job.error.c_str());
            } else {
                ++counters_.written;
                job.received.set_file(std::move(job.path));
            }
            ready.push_back(std::move(job.received));
        }
        done_.clear();
    }

    // The packet is written by the other outputs once release() hands it on.
    void write(const Received&) override {}

    void add_pollfds(std::vector<pollfd>& fds) override {
        fds.push_back({writer_.wake_fd(), POLLIN, 0});
    }

    std::string state() const override {
        std::string s = "writing " + std::to_string(writer_.pending_jobs());
        if (waits_ > 0)
            s += ", waited for the disk " + std::to_string(waits_) + " times";
        return s;
    }

    bool wants_senders() const override { return progress_; }

    void heard_from(const uint8_t* src_id) override {
        for (const Watched& w : watched_)
            if (std::memcmp(w.id, src_id, PKT_ID_LEN) == 0)
                return;
        if (watched_.size() == MAX_WATCHED)
            watched_.erase(watched_.begin());
        const Millis now = steady_now();
        Watched w{
            {},
            ProgressMeter(ProgressStyle::Redrawn, static_cast<uint64_t>(now), node_id_text(src_id)),
            0,
            now};
        std::memcpy(w.id, src_id, PKT_ID_LEN);
        watched_.push_back(std::move(w));
    }

    // Follows the watched senders: a transfer that is complete or no longer
    // listed has been handed over (and kept) or given up, and is forgotten;
    // of those still arriving the one that moved last is shown.
    void service(Millis now) override {
        if (!progress_)
            return;
        Watched* shown = nullptr;
        TransferReading reading;
        for (auto it = watched_.begin(); it != watched_.end();) {
            uint64_t done = 0;
            uint64_t total = 0;
            // A known length means the last part is in: the packet line
            // names the file from here on.
            if (j_socket_get_recv_progress(it->id, &done, &total) != 0 || total != 0) {
                if (on_screen_ == it->meter.label())
                    clear_line();
                it = watched_.erase(it);
                continue;
            }
            if (done != it->done || it->moved_at == 0) {
                it->done = done;
                it->moved_at = now;
            }
            if (shown == nullptr || it->moved_at > shown->moved_at) {
                shown = &*it;
                reading = {};
                reading.done = done;
                reading.total_known = false;
            }
            ++it;
        }
        if (shown == nullptr)
            return;
        if (on_screen_ != shown->meter.label())
            clear_line();
        const std::string text = shown->meter.update(static_cast<uint64_t>(now), reading);
        if (text.empty())
            return;
        // Packet lines written so far come first.
        std::fflush(stdout);
        std::fputs(text.c_str(), stderr);
        on_screen_ = shown->meter.label();
    }

    void finish(Millis) override { clear_line(); }

  private:
    void clear_line() {
        if (on_screen_.empty())
            return;
        for (Watched& w : watched_)
            if (w.meter.label() == on_screen_)
                std::fputs(w.meter.clear().c_str(), stderr);
        on_screen_.clear();
    }

    std::string dir_;
    int dir_fd_;
    bool progress_;
    uint64_t waits_ = 0;
    std::vector<Watched> watched_;
    std::string on_screen_; // label of the progress line shown, if any
    std::vector<FileJob> done_;
    // Last: started when everything it may use is in place, and stopped
    // first.
    FileWriter writer_;
};

} // namespace

std::unique_ptr<Output> make_files_output(std::string_view spec, std::string_view arg,
                                          const OutputContext& ctx, std::string& error) {
    return make_files_output(spec, arg, ctx, FileWriterLimits{}, error);
}

std::unique_ptr<Output> make_files_output(std::string_view spec, std::string_view arg,
                                          const OutputContext&, FileWriterLimits limits,
                                          std::string& error) {
    std::string dir(arg);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty()) {
        error = "-F files:DIR needs a directory, e.g. files:/var/lib/jorvanel/incoming";
        return nullptr;
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::faccessat(fd, ".", W_OK, AT_EACCESS) != 0) {
        error = "-F files:";
        error += dir;
        error += ": ";
        error += std::strerror(errno);
        error += " (give an existing directory the gateway may write)";
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    const bool terminal = ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1;
    try {
        return std::make_unique<FilesOutput>(std::string(spec), dir, fd, terminal, limits);
    } catch (const std::system_error& e) {
        ::close(fd);
        error = "-F files:" + dir + ": cannot start the writer thread: " + e.what();
        return nullptr;
    }
}

} // namespace jorvanel::listen
