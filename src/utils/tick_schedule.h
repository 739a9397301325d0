#pragma once
// The timing of a ticker that fires once per period from its first tick and
// keeps at most one pending tick: a tick that comes while the owner is busy
// waits for it, further ones are dropped. After work that overran the period
// the next round starts at once, the one after it at the next regular tick.
// Pure, so schedules are testable without waiting.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace utils {

class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick one period after `start`. `period` must be positive.
  TickSchedule(Clock::time_point start, Clock::duration period) : TickSchedule(start, period, period) {}
  // The first tick `firstAfter` (not negative) after `start`, then one per
  // period: tickers that share a start and a period but not their phase.
  TickSchedule(Clock::time_point start, Clock::duration period, Clock::duration firstAfter)
      : first_(saturatingAdd(start, firstAfter)), period_(period) {}

  // When the next tick is due; at or before now when one is pending. A tick
  // beyond the clock's range (a period of centuries) is due at its end.
  Clock::time_point Due() const {
    Clock::rep offset, due;
    if (__builtin_mul_overflow(period_.count(), taken_, &offset) ||
        __builtin_add_overflow(first_.time_since_epoch().count(), offset, &due))
      return Clock::time_point::max();
    return Clock::time_point(Clock::duration(due));
  }

  // The owner takes a tick at `now` (at or after Due()): every tick fired by
  // then is used up, one taken, the rest dropped.
  void Take(Clock::time_point now) { taken_ = std::max(taken_ + 1, firedBy(now)); }

 private:
  static Clock::time_point saturatingAdd(Clock::time_point t, Clock::duration d) {
    Clock::rep sum;
    if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) return Clock::time_point::max();
    return Clock::time_point(Clock::duration(sum));
  }
  int64_t firedBy(Clock::time_point now) const { return now < first_ ? 0 : (now - first_) / period_ + 1; }

  Clock::time_point first_;
  Clock::duration period_;
  int64_t taken_ = 0;  // ticks taken or dropped so far
};

// When the `index`th of `count` tickers that share a start and a period
// takes its first tick, so that their ticks spread evenly over the period in
// that order: period × (index + 1) / count after the start. The last one
// ticks one whole period after the start, as a lone ticker does; none later.
inline std::chrono::steady_clock::duration StaggeredFirstTick(std::chrono::steady_clock::duration period, size_t index,
                                                              size_t count) {
  if (count == 0 || index >= count) return period;
  // In 128 bits: a period of a year times ten thousand tickers overflows 64.
  const __int128 scaled =
      static_cast<__int128>(period.count()) * static_cast<__int128>(index + 1) / static_cast<__int128>(count);
  return std::chrono::steady_clock::duration(static_cast<std::chrono::steady_clock::rep>(scaled));
}

}  // namespace utils
