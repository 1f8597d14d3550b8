// SPDX-License-Identifier: MIT
#include "proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace jorvanel_test {

namespace {

using Clock = std::chrono::steady_clock;

// Returns the time left until the deadline in milliseconds, never negative, so it can be passed
// straight to poll.
int remaining_ms(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Maps a waitpid status to a shell-style code. Exit 3 gives 3, death by SIGTERM (15) gives 143 and
// death by SIGKILL (9) gives 137; any other status gives -1.
int decode_status(int raw) {
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

} // namespace

// Throws rather than guessing a location when the variable is unset.
std::string program(const std::string& name) {
    const char* dir = std::getenv("JORVANEL_BUILD_DIR");
    if (dir == nullptr)
        throw std::runtime_error("JORVANEL_BUILD_DIR is not set");
    return std::string(dir) + "/bin/" + name;
}

Proc::Proc(std::vector<std::string> argv) {
    int out[2];
    int err[2];
    // O_CLOEXEC keeps these descriptors out of the programs this and later children exec. The dup2
    // calls below give the child copies of the write ends on 1 and 2 without that flag.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // The pointers refer into argv's strings, which stay alive in the child until execv replaces
    // it.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The program must not inherit the test's sockets: a listener kept
        // open in the child would still accept connections.
        close_range(3, ~0U, 0);
        execv(args[0], args.data());
        // Reached only when execv fails; 127 then becomes the child's status.
        _exit(127);
    }
    // The parent closes its write ends so that its reads see end of stream once the child, and
    // anything the child started, have closed theirs.
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

Proc::~Proc() {
    // A stored status means the child was already reaped. Otherwise it is killed and reaped here,
    // so no zombie is left behind.
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

// poll skips the -1 entries of closed pipes. Each ready pipe gets one read of up to 4096 bytes. A
// result of 0 or an error closes that pipe and marks it -1, and the waits treat -1 as end of
// stream.
void Proc::pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0)
        return;
    char buf[4096];
    int* fd_of[2] = {&out_fd_, &err_fd_};
    std::string* text_of[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0)
            continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
            text_of[i]->append(buf, static_cast<size_t>(n));
        } else {
            close(*fd_of[i]);
            *fd_of[i] = -1;
        }
    }
}

bool Proc::wait_text(const std::string* stream, const std::string& text, int timeout_ms,
                     int count) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Counts occurrences over everything collected so far, so text seen before this call also
        // counts toward count.
        if (count_of(*stream, text) >= count)
            return true;
        // Gives up when the time is over or both pipes have ended, since no more output can arrive
        // then. It pumps in slices of at most 50 ms, so the count is checked often.
        if (remaining_ms(deadline) == 0 || (out_fd_ < 0 && err_fd_ < 0))
            return false;
        pump(std::min(remaining_ms(deadline), 50));
    }
}

bool Proc::wait_out(const std::string& text, int timeout_ms, int count) {
    return wait_text(&out_, text, timeout_ms, count);
}

bool Proc::wait_err(const std::string& text, int timeout_ms, int count) {
    return wait_text(&err_, text, timeout_ms, count);
}

std::optional<int> Proc::wait_exit(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!status_) {
        int raw = 0;
        // WNOHANG checks without blocking. The pipes are read between checks, so a child that
        // writes a lot does not block on a full pipe and fail to exit.
        const pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(raw);
            break;
        }
        if (remaining_ms(deadline) == 0)
            return std::nullopt;
        pump(std::min(remaining_ms(deadline), 20));
    }
    // The child is gone: its pipes end once what they hold has been read
    // (unless a grandchild kept them open, which the deadline bounds).
    while ((out_fd_ >= 0 || err_fd_ >= 0) && remaining_ms(deadline) > 0)
        pump(std::min(remaining_ms(deadline), 50));
    return status_;
}

void Proc::signal(int sig) {
    // Sends no signal once the child has been reaped, since its pid may belong to another process
    // by then.
    if (!status_)
        kill(pid_, sig);
}

bool Proc::running() {
    if (status_)
        return false;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = decode_status(raw);
        return false;
    }
    return true;
}

const std::string& Proc::out() {
    // pump(0) picks up only what is ready without waiting, with at most one read per pipe, so
    // later output may still be missing.
    pump(0);
    return out_;
}

const std::string& Proc::err() {
    pump(0);
    return err_;
}

RunResult run(std::vector<std::string> argv, int timeout_ms) {
    Proc p(std::move(argv));
    RunResult r;
    // A child that still runs at the timeout leaves status empty, and p's destructor kills it on
    // return.
    r.status = p.wait_exit(timeout_ms);
    r.out = p.out();
    r.err = p.err();
    return r;
}

int count_of(const std::string& s, const std::string& text) {
    int n = 0;
    // Searching again from pos + 1 counts overlapping matches: "aa" in "aaa" gives 2.
    for (auto pos = s.find(text); pos != std::string::npos; pos = s.find(text, pos + 1))
        ++n;
    return n;
}

} // namespace jorvanel_test
