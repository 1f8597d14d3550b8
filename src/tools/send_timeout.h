// SPDX-License-Identifier: MIT
// The time a sender waits for the answer to a part before it sends the part
// again. The library waits a fixed time-out (163 ms by default) per try; on
// a link that answers in a few milliseconds every lost part or answer then
// costs far more than the round trip. This estimate follows the measured
// round trips (smoothed mean plus four times the mean deviation, as TCP
// does), doubles for each resend of the same part so that a node in a short
// fade is not given up too early, and never exceeds the configured time-out:
// a slow link is served exactly as the library serves it. Only the last try
// may wait longer: it waits whatever is left of the tries times the
// configured time-out, so that a node is never given up sooner than the
// library would give it up (a node busy for a second, writing what it
// received to its storage, must not lose a transfer because the link is
// fast). Times are passed in; nothing here reads a clock.
#pragma once

#include <cstdint>

namespace jorvanel::tools {

class AckTimeout {
  public:
    // Shortest time-out: below a few milliseconds the scheduling of a busy
    // machine, not the link, decides when an answer is read.
    static constexpr uint32_t FLOOR_MS = 5;

    // ceiling_ms: the configured time-out, used until a round trip has been
    // measured and never exceeded before the last try; tries: how often a
    // part is sent before the transfer is given up (the retries plus one).
    AckTimeout(uint32_t ceiling_ms, int tries);

    // A part was answered rtt_ms after it was sent, without a resend (a
    // resent part's answer cannot be told from the first try's).
    void measured(double rtt_ms);
    // A part was answered only after `resends` resends. Its round trip is
    // unknown, but the time-out may have been too short: the next part
    // starts with the doubled time-out that got the answer, until a part
    // answered at its first try gives a round trip again.
    void answered_after_resends(int resends);

    // Time-out for the next try of the part in flight after it has been
    // resent `resends` times.
    uint32_t timeout_ms(int resends) const;

  private:
    // The doubling wait alone, without the last try's rest.
    uint32_t backoff_ms(int resends) const;

    uint32_t ceiling_ms_;
    int tries_;
    bool measured_ = false;
    double smoothed_ms_ = 0;
    double deviation_ms_ = 0;
    int carried_resends_ = 0;
};

} // namespace jorvanel::tools
