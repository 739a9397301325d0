#include "utils/tick_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// A ticker with a phase: its first tick comes `firstAfter` after the start,
// and every later one a whole period after that, kept or dropped as above.
TEST(TickSchedule, AFirstTickSoonerThanAPeriodSetsThePhaseOfAllLaterOnes) {
  const TickSchedule::Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  TickSchedule schedule(t0, 100ms, 30ms);
  // Each row: work ready at `ready`, started at `wantStart`.
  struct Round {
    int ready, wantStart;
  } rounds[] = {
      {0, 30},     // the first tick, at its phase
      {40, 130},   // then one period after it
      {140, 230},  // this round runs until 380: the tick at 330 fires meanwhile
      {380, 380},  // kept: at once
      {390, 430},  // back on the phase; this round runs until 640: 530 and 630 fire
      {640, 640},  // one kept
      {650, 730},  // the other dropped
  };
  for (const Round& r : rounds) {
    SCOPED_TRACE(r.ready);
    const auto start = std::max(schedule.Due(), at(r.ready));
    EXPECT_EQ(start, at(r.wantStart));
    schedule.Take(start);
  }
  // Not sooner than the start itself, and a phase at the clock's end saturates.
  EXPECT_EQ(TickSchedule(t0, 100ms, 0ms).Due(), t0);
  EXPECT_EQ(TickSchedule(at(5), 100ms, TickSchedule::Clock::duration::max()).Due(),
            TickSchedule::Clock::time_point::max());
}

TEST(StaggeredFirstTick, SpreadsTickersEvenlyOverOnePeriodInTheirOrder) {
  using D = TickSchedule::Clock::duration;
  struct Case {
    D period;
    size_t count;
    std::vector<D> want;
  } cases[] = {
      {10s, 1, {10s}},  // alone: one period after the start, as ever
      {10s, 4, {2500ms, 5s, 7500ms, 10s}},
      {1s, 3, {D(333'333'333), D(666'666'666), 1s}},
      // A period of a year and ten thousand tickers: no overflow on the way.
      {D(std::chrono::hours(24 * 365)), 10'000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    D before = D::zero();
    for (size_t i = 0; i < c.count; ++i) {
      const D first = utils::StaggeredFirstTick(c.period, i, c.count);
      if (!c.want.empty()) {
        EXPECT_EQ(first, c.want[i]) << i;
      }
      EXPECT_GT(first, before) << i;
      EXPECT_LE(first, c.period) << i;
      before = first;
    }
    EXPECT_EQ(before, c.period) << "the last one ticks one period after the start";
  }
  // Outside the range: one period, never later.
  EXPECT_EQ(utils::StaggeredFirstTick(10s, 0, 0), 10s);
  EXPECT_EQ(utils::StaggeredFirstTick(10s, 5, 4), 10s);
}

}  // namespace
