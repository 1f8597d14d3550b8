// SPDX-License-Identifier: MIT
// Runs a built program as a child process for end-to-end tests: standard
// output and standard error are collected through pipes, and every wait is
// bounded.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace jorvanel_test {

// Path of a built program: $JORVANEL_BUILD_DIR/bin/<name>.
std::string program(const std::string& name);

class Proc {
  public:
    // Starts argv[0] with the arguments that follow; standard input is
    // /dev/null.
    explicit Proc(std::vector<std::string> argv);
    // Kills the child if it still runs and reaps it.
    ~Proc();
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;

    // Waits until standard output (or standard error) holds the text
    // `count` times in all; false when the time ran out first.
    bool wait_out(const std::string& text, int timeout_ms, int count = 1);
    bool wait_err(const std::string& text, int timeout_ms, int count = 1);

    // Waits for the child to end: its exit status, 128 + the signal number
    // when a signal ended it, or nothing when the time ran out. The output
    // is read to its end.
    std::optional<int> wait_exit(int timeout_ms);

    void signal(int sig);
    bool running();

    // Everything collected so far.
    const std::string& out();
    const std::string& err();

  private:
    // Reads what the pipes hold, waiting at most timeout_ms for something.
    void pump(int timeout_ms);
    bool wait_text(const std::string* stream, const std::string& text, int timeout_ms, int count);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> status_;
};

// Runs a program to its end (at most timeout_ms) and returns its status and
// output.
struct RunResult {
    std::optional<int> status;
    std::string out;
    std::string err;
};
RunResult run(std::vector<std::string> argv, int timeout_ms = 5000);

// Occurrences of text in s.
int count_of(const std::string& s, const std::string& text);

} // namespace jorvanel_test
