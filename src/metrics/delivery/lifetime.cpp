/*
 * Works out a poller's lifetime as the time-out plus a bounded grace, comparing before it
 * multiplies or adds so that huge settings end at a limit.
 */
#include "metrics/delivery/lifetime.h"

#include <algorithm>

namespace metrics::delivery {

using Clock = std::chrono::steady_clock;

namespace {

Clock::duration saturatingAdd(Clock::duration a, Clock::duration b) {
  // Subtracting from the maximum tests for overflow without causing it, provided `b` is not
  // negative, as the grace never is.
  return a > Clock::duration::max() - b ? Clock::duration::max() : a + b;
}

}  // namespace

Clock::duration PollerLifetime(utils::Duration timeout, utils::Duration interval, Clock::duration pollPeriod) {
  const Clock::duration wait = std::max<Clock::duration>(timeout, Clock::duration::zero());
  const Clock::duration longer = std::max<Clock::duration>(wait, interval);
  // Compared before multiplying: a time-out of centuries must not overflow.
  Clock::duration grace = kMaxPollerGrace;
  // The limit is 6 minutes, a tenth of the hour; from there on the grace is the full hour. A 5s
  // time-out with a 30s interval gives 300s of grace, so 305s in all; 2s and 3s give the 60s
  // minimum, so 62s.
  if (longer < Clock::duration(kMaxPollerGrace) / kPollerGraceFactor)
    grace = std::min<Clock::duration>(std::max(longer * kPollerGraceFactor, pollPeriod * kMinPollerGraceChecks),
                                      kMaxPollerGrace);
  return saturatingAdd(wait, grace);
}

}  // namespace metrics::delivery
