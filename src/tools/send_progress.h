// SPDX-License-Identifier: MIT
// How far a fragmented transfer has come, as the programs show it: the
// progress line (percentage, bytes, rate, time left, parts resent), when to
// show it, and the closing summary. No clock is read here: every call is
// given the time, so tests drive it with made-up times and no sleep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace jorvanel::tools {

// One reading of a transfer.
struct TransferReading {
    uint64_t done = 0;              // bytes acknowledged (sending) or received so far
    uint64_t total = 0;             // the transfer's length, when known
    bool total_known = true;        // a receiver learns the length only at the end
    bool complete = false;          // the transfer has finished
    std::optional<uint64_t> resent; // parts resent so far; none on the receiving side
};

// Where the progress goes.
enum class ProgressStyle {
    Redrawn, // a terminal: one line redrawn in place
    Lines,   // a pipe or file: one plain line every 10 % or every 5 s
    None,    // quiet
};

// 1000-based units: "950 B", "12.3 kB", "1.05 MB".
std::string format_bytes(double bytes);
std::string format_rate(double bytes_per_second);
// "0:07", "12:34", "1:02:03".
std::string format_duration(double seconds);
// Whole percent done, rounded down so that 100 means everything; an empty
// transfer is at 0 % until it is complete.
int percent_done(uint64_t done, uint64_t total, bool complete);

// The rate over the last few seconds, so that the time left follows a link
// that slows down or recovers instead of the average since the start.
class RateWindow {
  public:
    static constexpr uint64_t WINDOW_MS = 5000;
    static constexpr uint64_t SPACING_MS = 250;

    explicit RateWindow(uint64_t start_ms);
    void add(uint64_t now_ms, uint64_t done);
    // Bytes per second over the window; none until some time has passed.
    std::optional<double> rate(uint64_t now_ms, uint64_t done) const;

  private:
    struct Sample {
        uint64_t at_ms;
        uint64_t done;
    };
    static constexpr int SLOTS = WINDOW_MS / SPACING_MS + 2;
    Sample samples_[SLOTS];
    int first_ = 0;
    int count_ = 0;
};

// The progress display of one transfer.
class ProgressMeter {
  public:
    static constexpr uint64_t REDRAW_MS = 200;      // terminal: at most five redraws a second
    static constexpr uint64_t LINE_EVERY_MS = 5000; // plain lines: at least every 5 s
    static constexpr int LINE_STEP_PERCENT = 10;    // ... and at every 10 %

    // label, when not empty, starts each line ("label: ...").
    ProgressMeter(ProgressStyle style, uint64_t start_ms, std::string label = {});

    // What to write to the output now (often nothing).
    std::string update(uint64_t now_ms, const TransferReading& reading);
    // What ends the display: on a terminal the line a last time and a line
    // break; as plain lines a last line unless the last one already says
    // the same.
    std::string finish(uint64_t now_ms, const TransferReading& reading);
    // Clears a redrawn line (before other output goes to the terminal) ;
    // the next update draws it again.
    std::string clear();

    // The line itself, without control characters.
    std::string text(uint64_t now_ms, const TransferReading& reading) const;
    const std::string& label() const { return label_; }

  private:
    std::string draw(uint64_t now_ms, const TransferReading& reading);

    ProgressStyle style_;
    std::string label_;
    RateWindow window_;
    bool drawn_ = false;          // something has been shown
    bool line_on_screen_ = false; // terminal: a line is there to be redrawn
    uint64_t last_shown_ms_ = 0;
    int last_step_ = -1; // plain lines: the 10 % step shown last
    uint64_t last_done_ = 0;
    bool last_complete_ = false;
};

// "sent 300000 bytes in 26.8 s (11.2 kB/s), 3 parts resent" (under a second
// the time in ms, from a minute on as 1:05); verb is "sent" or "received".
std::string summary_line(const char* verb, uint64_t bytes, uint64_t elapsed_ms, uint64_t resent);

} // namespace jorvanel::tools
