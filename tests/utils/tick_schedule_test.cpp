#include "utils/tick_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using utils::TickSchedule;

TEST(TickSchedule, KeepsOnePendingTickAndDropsTheRest) {
  // Period 100: ticks at 100, 200, 300, ...; each row is one round of work
  // that becomes ready at `ready` and lasts `busy`.
  const TickSchedule::Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  TickSchedule schedule(t0, 100ms);
  struct Round {
    int ready, busy, wantStart;
  } rounds[] = {
      {0, 10, 100},     // the first tick comes one period after the start
      {110, 10, 200},   // short work: the next regular tick
      {210, 250, 300},  // long work, ready again at 550: ticks 400 and 500 fired
      {550, 10, 550},   // one of them was kept: at once
      {560, 10, 600},   // the other was dropped: next regular tick
      {610, 0, 700},
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.ready);
    const auto due = schedule.Due();
    const auto start = std::max(due, at(r.ready));
    EXPECT_EQ(start, at(r.wantStart));
    schedule.Take(start);
  }
  TickSchedule endless(t0, TickSchedule::Clock::duration::max());
  EXPECT_EQ(endless.Due(), TickSchedule::Clock::time_point::max());
}

// The rate limiter's refill: it takes a tick as soon as it wakes, however
// late. Ticks stay on the multiples of the period after the start, and the
// ones missed while it overslept are not made up for.
TEST(TickSchedule, ALateWakeUpWaitsForTheNextRegularTick) {
  const TickSchedule::Clock::time_point start{1000s};
  struct Case {
    TickSchedule::Clock::duration wokeAfter;  // since the start, at or after the first tick
    TickSchedule::Clock::duration wantDue;
  } cases[] = {
      {10s, 20s}, {10s + 1ns, 20s}, {19s, 20s}, {20s, 30s}, {25s, 30s}, {95s + 1ns, 100s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wokeAfter.count());
    TickSchedule schedule(start, 10s);
    EXPECT_EQ(schedule.Due() - start, 10s) << "the first tick";
    schedule.Take(start + c.wokeAfter);
    EXPECT_EQ(schedule.Due() - start, c.wantDue);
  }
}

}  // namespace
