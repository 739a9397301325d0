#include "ratelimit/rate_limiter.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "support/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RateLimiter, RefusesBadOptionsSizeFirst) {
  struct Case {
    utils::Duration interval;
    int64_t size;
    const utils::Error* want;
  } cases[] = {
      {1s, 0, &ratelimit::ErrLimitNotPositive()},   {1s, -5, &ratelimit::ErrLimitNotPositive()},
      {0s, 0, &ratelimit::ErrLimitNotPositive()},   {-1s, -1, &ratelimit::ErrLimitNotPositive()},
      {0s, 1, &ratelimit::ErrInvalidLimit()},       {-1ns, 100, &ratelimit::ErrInvalidLimit()},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want->Text());
    auto [limiter, err] = ratelimit::NewRateLimiter(io, c.interval, c.size);
    EXPECT_EQ(limiter, nullptr);
    EXPECT_EQ(err.Text(), c.want->Text());
  }
  EXPECT_EQ(ratelimit::ErrLimitNotPositive().Text(), "limit must be greater than zero");
  EXPECT_EQ(ratelimit::ErrInvalidLimit().Text(), "invalid limit");
  EXPECT_EQ(ratelimit::ErrRateLimited().Text(), "rate limited");
  EXPECT_EQ(&ratelimit::ErrRateLimited(), &ratelimit::ErrRateLimited()) << "one object";
  EXPECT_EQ(io.poll(), 0u) << "no refill task for a refused limiter";
}

// Ticks fall on multiples of the interval after the start; a late wake-up
// skips the ticks it missed instead of making them up.
TEST(RateLimiter, NextTickIsTheNextMultipleOfTheInterval) {
  const Clock::time_point start{1000s};
  struct Case {
    Clock::duration sinceStart;
    Clock::duration want;
  } cases[] = {
      {0s, 10s}, {1ns, 10s}, {9s, 10s}, {10s, 20s}, {25s, 30s}, {95s + 1ns, 100s}, {-5s, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sinceStart.count());
    EXPECT_EQ(ratelimit::NextTick(start, start + c.sinceStart, 10s) - start, c.want);
  }
  EXPECT_EQ(ratelimit::NextTick(start, start, utils::Duration::max()), Clock::time_point::max())
      << "an interval past the clock's range never ticks";
}

class RunningIo : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(RunningIo, StartsFullAndNeverWaits) {
  auto [limiter, err] = ratelimit::NewRateLimiter(io_, 1h, 3);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(limiter->Interval(), 1h);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter->Get()) << i;
  utils::Error refused = limiter->Get();
  EXPECT_TRUE(refused);
  EXPECT_EQ(refused.Text(), "rate limited");
}

TEST_F(RunningIo, RefillTaskAddsTokensUpToTheSize) {
  auto [limiter, err] = ratelimit::NewRateLimiter(io_, 5ms, 2);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(limiter->Get());
  EXPECT_FALSE(limiter->Get());
  EXPECT_TRUE(limiter->Get());
  EXPECT_TRUE(testsupport::Eventually([&] { return limiter->Available() == 2; }, 10s));
  EXPECT_LE(limiter->Available(), 2);
}

// Stop (and destruction) end the refill task: the io_context then runs out
// of work on its own.
TEST(RateLimiter, StopEndsTheRefillTask) {
  for (bool destroyInstead : {false, true}) {
    SCOPED_TRACE(destroyInstead ? "destroyed" : "stopped");
    boost::asio::io_context io;
    auto [limiter, err] = ratelimit::NewRateLimiter(io, 1h, 1);
    ASSERT_FALSE(err);
    if (destroyInstead) {
      limiter.reset();
    } else {
      limiter->Stop();
      limiter->Stop();
    }
    io.run_for(20s);
    EXPECT_TRUE(io.stopped()) << "refill task still waiting";
    if (limiter) {
      EXPECT_FALSE(limiter->Get()) << "tokens left stay usable";
    }
  }
}
