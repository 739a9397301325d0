#include "metrics/delivery/lifetime.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PollerLifetime, OutlivesTheTimeOutByTenTimesTheLongerWaitWithinAMinuteAndAnHour) {
  struct Case {
    utils::Duration timeout, interval;
    Clock::duration want;
  } cases[] = {
      {30s, 1min, 10min + 30s},
      {5min, 1min, 55min},
      {0s, 1s, 1min},
      {-5s, 10s, 100s},
      {1s, 2s, 61s},
      {1h, 1min, 2h},  // the whole last hour of the time-out is still looked at, and one more
      {90min, 1min, 2h + 30min},
      {24h, 2s, 25h},
      {2h, 1min, 3h},
      {utils::Duration::max(), 1s, Clock::duration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::FormatDuration(c.timeout) + " " + utils::FormatDuration(c.interval));
    const Clock::duration lifetime = metrics::delivery::PollerLifetime(c.timeout, c.interval);
    EXPECT_EQ(lifetime, c.want);
    // Always a margin of at least a minute of checks past the prober's wait
    // (short of the clock's end).
    if (c.want != Clock::duration::max()) {
      EXPECT_GE(lifetime - std::max<Clock::duration>(c.timeout, 0s), 1min);
    }
  }
  EXPECT_EQ(metrics::delivery::PollerLifetime(0s, 100ms, 10ms), 1s);  // the floor follows the poll period
}

}  // namespace
