// SPDX-License-Identifier: MIT
#include "send_timeout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace jorvanel::tools {

AckTimeout::AckTimeout(uint32_t ceiling_ms, int tries) : ceiling_ms_(ceiling_ms), tries_(tries) {}

void AckTimeout::measured(double rtt_ms) {
    if (!(rtt_ms >= 0))
        return;
    // A part answered at its first try gives a round trip again, so the doubling carried over from
    // an earlier part ends here.
    carried_resends_ = 0;
    if (!measured_) {
        smoothed_ms_ = rtt_ms;
        deviation_ms_ = rtt_ms / 2;
        measured_ = true;
        return;
    }
    // The deviation is updated before the mean so that the new round trip is compared with the old
    // mean. The gains are 1/4 for the deviation and 1/8 for the mean.
    deviation_ms_ = 0.75 * deviation_ms_ + 0.25 * std::fabs(smoothed_ms_ - rtt_ms);
    smoothed_ms_ = 0.875 * smoothed_ms_ + 0.125 * rtt_ms;
}

void AckTimeout::answered_after_resends(int resends) {
    // Enough doublings to reach any ceiling from the floor.
    carried_resends_ = std::clamp(resends, 0, 32);
}

uint32_t AckTimeout::timeout_ms(int resends) const {
    const uint32_t wait = backoff_ms(resends);
    if (resends + 1 < tries_)
        return wait;
    // Only on the last try: it waits the rest of tries times ceiling, less the earlier waits. With
    // ceiling 163, three tries and backoffs 6, 12 and 24, the last try waits 489 - 18 = 471 ms.
    uint64_t spent = 0;
    for (int i = 0; i < resends; ++i)
        spent += backoff_ms(i);
    const uint64_t patience = static_cast<uint64_t>(tries_) * ceiling_ms_;
    if (patience <= spent + wait)
        return wait;
    return static_cast<uint32_t>(std::min<uint64_t>(patience - spent, UINT32_MAX));
}

uint32_t AckTimeout::backoff_ms(int resends) const {
    if (!measured_ || ceiling_ms_ <= FLOOR_MS)
        return ceiling_ms_;
    // The floor first, so that every resend really doubles the wait.
    double t =
        std::max(smoothed_ms_ + std::max(1.0, 4 * deviation_ms_), static_cast<double>(FLOOR_MS));
    // The loop stops once the ceiling is reached, and the clamp then cuts t back to it.
    for (int i = 0; i < resends + carried_resends_ && t < ceiling_ms_; ++i)
        t *= 2;
    t = std::clamp(std::ceil(t), static_cast<double>(FLOOR_MS), static_cast<double>(ceiling_ms_));
    return static_cast<uint32_t>(t);
}

} // namespace jorvanel::tools
