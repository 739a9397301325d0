#pragma once
// The timing of a ticker that fires at whole multiples of its period after
// its start and keeps at most one pending tick: a tick that comes while the
// owner is busy waits for it, further ones are dropped. After work that
// overran the period the next round starts at once, the one after it at the
// next regular tick. Pure, so schedules are testable without waiting.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace utils {

class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // `period` must be positive.
  TickSchedule(Clock::time_point start, Clock::duration period) : start_(start), period_(period) {}

  // When the next tick is due; at or before now when one is pending. A tick
  // beyond the clock's range (a period of centuries) is due at its end.
  Clock::time_point Due() const {
    Clock::rep offset, due;
    if (__builtin_mul_overflow(period_.count(), taken_ + 1, &offset) ||
        __builtin_add_overflow(start_.time_since_epoch().count(), offset, &due))
      return Clock::time_point::max();
    return Clock::time_point(Clock::duration(due));
  }

  // The owner takes a tick at `now` (at or after Due()): every tick fired by
  // then is used up, one taken, the rest dropped.
  void Take(Clock::time_point now) { taken_ = std::max(taken_ + 1, firedBy(now)); }

 private:
  int64_t firedBy(Clock::time_point now) const { return now < start_ ? 0 : (now - start_) / period_; }

  Clock::time_point start_;
  Clock::duration period_;
  int64_t taken_ = 0;  // index of the last tick taken or dropped
};

}  // namespace utils
