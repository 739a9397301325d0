#pragma once
// How often a delivery poller looks, and how long it keeps looking.
//
// A message that never arrives must not leave its poller (and its log line
// per check) running for the life of the process, yet a poller must always
// outlive its prober's wait, so that a late message is still found and
// removed. So a poller gives up PollerLifetime() after its start: the
// probe's time-out plus a grace of ten times the longer of time-out and
// interval, at least sixty poll periods (a minute), at most an hour. With
// `timeout: 90m` it looks for 2 h 30 min, with `timeout: 24h` for 25 h.
// (How many pollers of a server may go on at once: poller_group.h.)
//
// Pure; any thread.

#include <chrono>

#include "utils/duration.h"

namespace metrics::delivery {

inline constexpr std::chrono::seconds kPollPeriod{1};
inline constexpr int kPollerGraceFactor = 10;
inline constexpr int kMinPollerGraceChecks = 60;
inline constexpr std::chrono::hours kMaxPollerGrace{1};

// How long a poller keeps looking, counted from its start: `timeout` (none
// when not positive) plus the grace explained above. Saturates instead of
// overflowing.
std::chrono::steady_clock::duration PollerLifetime(utils::Duration timeout, utils::Duration interval,
                                                   std::chrono::steady_clock::duration pollPeriod = kPollPeriod);

}  // namespace metrics::delivery
