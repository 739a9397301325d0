/*
 * Tests the limiter together with its refill task, which runs on an io_context supplied by the
 * caller. A limiter starts with all its tokens, Get takes one or returns an error at once, and the
 * task adds tokens back at each interval. Tests that need a live task use a fixture running the
 * context on its own thread; the others drive the context themselves to see whether work is left
 * in it.
 */
#include "ratelimit/rate_limiter.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "support/process.h"

using namespace std::chrono_literals;

// The size is checked before the interval: 0s with size 0 gives the size error, while 0s with size
// 1 gives the interval error.
TEST(RateLimiter, RefusesBadOptionsSizeFirst) {
  struct Case {
    utils::Duration interval;
    int64_t size;
    const utils::Error* want;
  } cases[] = {
      {1s, 0, &ratelimit::ErrLimitNotPositive()}, {1s, -5, &ratelimit::ErrLimitNotPositive()},
      {0s, 0, &ratelimit::ErrLimitNotPositive()}, {-1s, -1, &ratelimit::ErrLimitNotPositive()},
      {0s, 1, &ratelimit::ErrInvalidLimit()},     {-1ns, 100, &ratelimit::ErrInvalidLimit()},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want->Text());
    auto limiter = ratelimit::NewRateLimiter(io, c.interval, c.size);
    EXPECT_FALSE(limiter);
    EXPECT_EQ(limiter.error().Text(), c.want->Text());
  }
  EXPECT_EQ(ratelimit::ErrLimitNotPositive().Text(), "limit must be greater than zero");
  EXPECT_EQ(ratelimit::ErrInvalidLimit().Text(), "invalid limit");
  EXPECT_EQ(ratelimit::ErrRateLimited().Text(), "rate limited");
  EXPECT_EQ(&ratelimit::ErrRateLimited(), &ratelimit::ErrRateLimited()) << "one object";
  // poll runs whatever is ready without waiting, so 0 means the refused calls queued nothing.
  EXPECT_EQ(io.poll(), 0u) << "no refill task for a refused limiter";
}

class RunningIo : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    // A refill timer may still be pending, so dropping the guard alone might not end run(). The
    // thread must be joined before io_ is destroyed.
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context io_;
  // Keeps run() from returning while there is no work yet. It is built from io_, so it must be
  // declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread thread_;
};

TEST_F(RunningIo, StartsFullAndNeverWaits) {
  // With an hour between ticks no refill can interfere: three takes pass and the fourth is
  // refused.
  auto made = ratelimit::NewRateLimiter(io_, 1h, 3);
  ASSERT_TRUE(made) << made.error().Text();
  auto& limiter = *made;
  EXPECT_EQ(limiter->Interval(), 1h);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter->Get()) << i;
  utils::Error refused = limiter->Get();
  EXPECT_TRUE(refused);
  EXPECT_EQ(refused.Text(), "rate limited");
}

TEST_F(RunningIo, RefillTaskAddsTokensUpToTheSize) {
  auto made = ratelimit::NewRateLimiter(io_, 5ms, 2);
  ASSERT_TRUE(made) << made.error().Text();
  auto& limiter = *made;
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
    auto made = ratelimit::NewRateLimiter(io, 1h, 1);
    ASSERT_TRUE(made) << made.error().Text();
    auto& limiter = *made;
    if (destroyInstead) {
      limiter.reset();
    } else {
      limiter->Stop();
      // A second Stop must do no harm.
      limiter->Stop();
    }
    // Returns early once no work is left. A timer still waiting for its hour would hold it the
    // full 20 seconds and leave stopped() false.
    io.run_for(20s);
    EXPECT_TRUE(io.stopped()) << "refill task still waiting";
    if (limiter) {
      EXPECT_FALSE(limiter->Get()) << "tokens left stay usable";
    }
  }
}
