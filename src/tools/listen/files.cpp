// SPDX-License-Identifier: MIT
// -F files:DIR: every reassembled transfer (a packet whose single tuple was
// put together from parts) is kept as DIR/<src>-<UTC time>.bin. The bytes
// go to a hidden temporary file first, which is synced and then renamed to
// its name without replacing anything, so a reader of DIR never sees half a
// file and no earlier file is overwritten; the name is handed to the other
// outputs (kv, json) before they write the packet.
//
// When the gateway runs on a terminal (standard output and standard error
// both), a transfer still arriving is shown as one progress line on
// standard error, redrawn in place and cleared before each packet line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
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

class FilesOutput final : public Output {
  public:
    FilesOutput(std::string spec, std::string dir, int dir_fd, bool progress)
        : Output(std::move(spec)), dir_(std::move(dir)), dir_fd_(dir_fd), progress_(progress) {}
    ~FilesOutput() override { ::close(dir_fd_); }
    FilesOutput(const FilesOutput&) = delete;
    FilesOutput& operator=(const FilesOutput&) = delete;

    void annotate(Received& r) override {
        // A packet line is about to be written: the progress line makes way
        // and is drawn again after it.
        clear_line();
        const j_packet* p = r.packet();
        const j_acl_tuple* t = j_acl_first(p);
        if ((p->j_flags & PKT_MAY_FRAG) == 0 || t == nullptr)
            return;
        std::string path;
        if (keep(p->j_src_id, r.when(), t->acl_data, t->acl_len, path)) {
            ++counters_.written;
            r.set_file(path);
        } else {
            ++counters_.failed;
        }
    }

    // The file is written before any output writes the packet.
    void write(const Received&) override {}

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
    bool keep(const uint8_t* src, timespec when, const uint8_t* data, size_t len,
              std::string& path) {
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
            return failed(first_name, errno, nullptr);
        const bool written = write_all(fd, data, len) && ::fsync(fd) == 0;
        const int err = errno;
        if (::close(fd) != 0 || !written)
            return failed(first_name, written ? errno : err, tmp.c_str());
        for (unsigned attempt = 0; attempt < MAX_NAME_TRIES; ++attempt) {
            const std::string name = transfer_file_name(src, when, attempt);
            if (rename_no_replace(dir_fd_, tmp, name) == 0) {
                path = dir_;
                path += '/';
                path += name;
                return true;
            }
            if (errno != EEXIST)
                return failed(name, errno, tmp.c_str());
        }
        return failed(first_name, EEXIST, tmp.c_str());
    }

    // Reports a file that could not be kept and removes what was begun.
    bool failed(const std::string& name, int err, const char* leftover) {
        std::fprintf(stderr, "jorvanel_listen: %s: cannot keep a transfer as %s/%s: %s\n",
                     spec_.c_str(), dir_.c_str(), name.c_str(), std::strerror(err));
        if (leftover != nullptr)
            ::unlinkat(dir_fd_, leftover, 0);
        return false;
    }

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
    std::vector<Watched> watched_;
    std::string on_screen_; // label of the progress line shown, if any
};

} // namespace

std::unique_ptr<Output> make_files_output(std::string_view spec, std::string_view arg,
                                          const OutputContext&, std::string& error) {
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
    return std::make_unique<FilesOutput>(std::string(spec), dir, fd, terminal);
}

} // namespace jorvanel::listen
