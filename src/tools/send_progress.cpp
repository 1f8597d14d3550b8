// SPDX-License-Identifier: MIT
#include "send_progress.h"

#include <cinttypes>
#include <cstdarg>
#include <iterator>
#include <cmath>
#include <cstdio>
#include <utility>

namespace jorvanel::tools {

namespace {

// Beyond this the time left says nothing useful: the link has all but
// stopped.
constexpr double LONGEST_SHOWN_S = 100.0 * 3600.0;

// A rate needs some time behind it; at the very start it would jump about.
constexpr uint64_t SHORTEST_RATE_SPAN_MS = 250;

__attribute__((format(printf, 1, 2))) std::string printed(const char* format, ...) {
    char buf[160];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0)
        return {};
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n)
                                                                : sizeof buf - 1);
}

} // namespace

std::string format_bytes(double bytes) {
    static const char* const units[] = {"B", "kB", "MB", "GB", "TB"};
    if (!(bytes >= 0))
        bytes = 0;
    if (bytes < 999.5)
        return printed("%.0f B", bytes);
    double v = bytes;
    size_t unit = 0;
    // Move up while the printed value would reach 1000 (999.96 kB prints as
    // 1.00 MB, not 1000 kB).
    while (v >= 999.5 && unit + 1 < std::size(units)) {
        v /= 1000.0;
        ++unit;
    }
    if (v < 9.995)
        return printed("%.2f %s", v, units[unit]);
    if (v < 99.95)
        return printed("%.1f %s", v, units[unit]);
    return printed("%.0f %s", v, units[unit]);
}

std::string format_rate(double bytes_per_second) {
    std::string s = format_bytes(bytes_per_second);
    s += "/s";
    return s;
}

std::string format_duration(double seconds) {
    if (!(seconds >= 0) || seconds > LONGEST_SHOWN_S)
        return "--:--";
    const auto s = static_cast<uint64_t>(std::llround(seconds));
    const uint64_t h = s / 3600;
    const uint64_t m = s / 60 % 60;
    const uint64_t sec = s % 60;
    if (h > 0)
        return printed("%" PRIu64 ":%02" PRIu64 ":%02" PRIu64, h, m, sec);
    return printed("%" PRIu64 ":%02" PRIu64, m, sec);
}

int percent_done(uint64_t done, uint64_t total, bool complete) {
    if (complete)
        return 100;
    if (total == 0 || done == 0)
        return 0;
    if (done >= total)
        return 100;
    // done < total, so this stays below 100 and cannot overflow for any
    // length a transfer can have (32 bits).
    return static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
}

RateWindow::RateWindow(uint64_t start_ms) : samples_{} {
    samples_[0] = {start_ms, 0};
    count_ = 1;
}

void RateWindow::add(uint64_t now_ms, uint64_t done) {
    const Sample& last = samples_[(first_ + count_ - 1) % SLOTS];
    if (now_ms < last.at_ms + SPACING_MS)
        return;
    if (count_ == SLOTS) {
        first_ = (first_ + 1) % SLOTS;
        --count_;
    }
    samples_[(first_ + count_) % SLOTS] = {now_ms, done};
    ++count_;
    // Keep as the oldest sample the newest one that is at least a window
    // old, so that the rate always spans the whole window once there is one.
    while (count_ >= 2 && now_ms - samples_[(first_ + 1) % SLOTS].at_ms >= WINDOW_MS) {
        first_ = (first_ + 1) % SLOTS;
        --count_;
    }
}

std::optional<double> RateWindow::rate(uint64_t now_ms, uint64_t done) const {
    const Sample& oldest = samples_[first_];
    if (now_ms < oldest.at_ms + SHORTEST_RATE_SPAN_MS)
        return std::nullopt;
    const uint64_t moved = done > oldest.done ? done - oldest.done : 0;
    return static_cast<double>(moved) * 1000.0 / static_cast<double>(now_ms - oldest.at_ms);
}

ProgressMeter::ProgressMeter(ProgressStyle style, uint64_t start_ms, std::string label)
    : style_(style), label_(std::move(label)), window_(start_ms), last_shown_ms_(start_ms) {
    // Plain lines start at the first 10 % step, not with a line saying 0 %.
    last_step_ = 0;
}

std::string ProgressMeter::text(uint64_t now_ms, const TransferReading& r) const {
    std::string s;
    if (!label_.empty()) {
        s += label_;
        s += ": ";
    }
    const std::optional<double> rate = window_.rate(now_ms, r.done);
    if (r.total_known)
        s += printed("%3d%% %" PRIu64 "/%" PRIu64 " bytes",
                     percent_done(r.done, r.total, r.complete), r.done, r.total);
    else
        s += printed("%" PRIu64 " bytes", r.done);
    s += "  ";
    s += rate ? format_rate(*rate) : std::string("-- B/s");
    if (r.total_known) {
        std::string left = "--:--";
        if (r.complete || r.done >= r.total)
            left = format_duration(0);
        else if (rate && *rate > 0)
            left = format_duration(static_cast<double>(r.total - r.done) / *rate);
        s += "  ";
        s += left;
        s += " left";
    }
    if (r.resent)
        s += printed("  %" PRIu64 " resent", *r.resent);
    return s;
}

std::string ProgressMeter::draw(uint64_t now_ms, const TransferReading& r) {
    drawn_ = true;
    last_shown_ms_ = now_ms;
    last_done_ = r.done;
    last_complete_ = r.complete;
    if (r.total_known) {
        const int step = percent_done(r.done, r.total, r.complete) / LINE_STEP_PERCENT;
        if (step > last_step_)
            last_step_ = step;
    }
    if (style_ == ProgressStyle::Redrawn) {
        line_on_screen_ = true;
        // Back to the start of the line, the new text, and the rest of the
        // old line erased (a shorter line leaves nothing behind).
        std::string out = "\r";
        out += text(now_ms, r);
        out += "\x1b[K";
        return out;
    }
    std::string out = text(now_ms, r);
    out += '\n';
    return out;
}

std::string ProgressMeter::update(uint64_t now_ms, const TransferReading& r) {
    window_.add(now_ms, r.done);
    switch (style_) {
    case ProgressStyle::None:
        return {};
    case ProgressStyle::Redrawn:
        if (line_on_screen_ && now_ms < last_shown_ms_ + REDRAW_MS)
            return {};
        return draw(now_ms, r);
    case ProgressStyle::Lines: {
        const bool step_reached =
            r.total_known &&
            percent_done(r.done, r.total, r.complete) / LINE_STEP_PERCENT > last_step_;
        if (!step_reached && now_ms < last_shown_ms_ + LINE_EVERY_MS)
            return {};
        return draw(now_ms, r);
    }
    }
    return {};
}

std::string ProgressMeter::finish(uint64_t now_ms, const TransferReading& r) {
    window_.add(now_ms, r.done);
    switch (style_) {
    case ProgressStyle::None:
        return {};
    case ProgressStyle::Redrawn: {
        std::string out = draw(now_ms, r);
        out += '\n';
        line_on_screen_ = false;
        return out;
    }
    case ProgressStyle::Lines:
        if (drawn_ && r.done == last_done_ && r.complete == last_complete_)
            return {};
        return draw(now_ms, r);
    }
    return {};
}

std::string ProgressMeter::clear() {
    if (style_ != ProgressStyle::Redrawn || !line_on_screen_)
        return {};
    line_on_screen_ = false;
    return "\r\x1b[K";
}

std::string summary_line(const char* verb, uint64_t bytes, uint64_t elapsed_ms, uint64_t resent) {
    const double seconds = static_cast<double>(elapsed_ms) / 1000.0;
    const std::string took = elapsed_ms < 1000 ? printed("%" PRIu64 " ms", elapsed_ms)
                             : seconds < 60    ? printed("%.1f s", seconds)
                                               : format_duration(seconds);
    // A transfer that took no measurable time is shown at the rate of one
    // millisecond rather than an infinite one.
    const double rate =
        static_cast<double>(bytes) * 1000.0 / static_cast<double>(elapsed_ms > 0 ? elapsed_ms : 1);
    return printed("%s %" PRIu64 " bytes in %s (%s), %" PRIu64 " part%s resent", verb, bytes,
                   took.c_str(), format_rate(rate).c_str(), resent, resent == 1 ? "" : "s");
}

} // namespace jorvanel::tools
