// SPDX-License-Identifier: MIT
// A disk that stalls, for tests of programs that write files: every open of
// a file in a directory waits in the kernel (a fanotify permission event)
// until the test lets it through, as on a hung or very slow disk. Needs
// CAP_SYS_ADMIN; works() says whether the stall is in place.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace jorvanel_test {

// Holds every file opened in a directory until released: each open waits in
// the kernel for the test's answer, as on a disk that does not move.
class DiskStall {
  public:
    explicit DiskStall(const std::filesystem::path& dir) {
        fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY);
        if (fd_ < 0)
            return;
        if (fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                          dir.c_str()) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    // Whatever is still held is let through.
    ~DiskStall() { release(); }
    DiskStall(const DiskStall&) = delete;
    DiskStall& operator=(const DiskStall&) = delete;

    bool works() const { return fd_ >= 0; }

    // True once `count` opens in all are being held (waits at most
    // timeout_ms).
    bool holding(int count, int timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (held_ < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            alignas(fanotify_event_metadata) char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t len = n; FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                // The answer goes by this descriptor; it is closed when the
                // group is.
                event_fds_.push_back(m->fd);
                ++held_;
            }
        }
        return held_ >= count;
    }

    // Lets every open through, now and from here on.
    void release() {
        if (fd_ < 0)
            return;
        for (const int fd : event_fds_) {
            const fanotify_response r{fd, FAN_ALLOW};
            [[maybe_unused]] const ssize_t n = write(fd_, &r, sizeof r);
            close(fd);
        }
        event_fds_.clear();
        // Closing the group also lets through what was not read yet.
        close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    int held_ = 0;
    std::vector<int> event_fds_;
};

} // namespace jorvanel_test
