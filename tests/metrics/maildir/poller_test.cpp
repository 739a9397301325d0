/*
 * Checks how long a delivery poller may live and what its channel yields when a message arrives,
 * is already there, or never comes. The fixture's run() starts a poller on a temporary maildir,
 * optionally schedules a delivery, and drives the io_context until a coroutine has received the
 * channel's outcome. Tests take their start time before calling run(), so the differences they
 * check cover the whole wait.
 */
#include "metrics/maildir/poller.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "support/process.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each want is ten times the larger argument, then clamped: 30s and 1min give 10min, 0s and 1s
// give 10s raised to 1min, 2h gives 20h cut to 1h. The maximum duration must end at the cap too,
// so the multiplication may not overflow.
TEST(PollerLifetime, TenTimesTheLongerWaitWithinAMinuteAndAnHour) {
  struct Case {
    utils::Duration timeout, interval;
    Clock::duration want;
  } cases[] = {
      {30s, 1min, 10min}, {5min, 1min, 50min}, {0s, 1s, 1min},
      {-5s, 10s, 100s},   {2h, 1min, 1h},      {1s, 2s, 1min},
      {utils::Duration::max(), 1s, 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::FormatDuration(c.timeout) + " " + utils::FormatDuration(c.interval));
    EXPECT_EQ(metrics::maildir::PollerLifetime(c.timeout, c.interval), c.want);
  }
  EXPECT_EQ(metrics::maildir::PollerLifetime(0s, 100ms, 10ms), 1s);  // the floor follows the poll period
}

class PollerTest : public ::testing::Test {
 protected:
  // Runs a poller to its end; gives the detection time or nullopt when the
  // channel closed empty.
  std::optional<metrics::maildir::DetectionTime> run(metrics::maildir::PollerOptions options, Clock::duration deliverAfter = {}) {
    fs::create_directories(maildir_ + "/new");
    auto channel = metrics::maildir::StartDeliveryPoller(io_.get_executor(), pool_, maildir_, kToken, options);
    asio::steady_timer deliver(io_, deliverAfter);
    // With no delay the timer is never armed, so the maildir holds only what the test put there
    // beforehand.
    if (deliverAfter > Clock::duration{}) {
      deliver.async_wait([&](auto) {
        dir_.Write("tmp/msg", "Subject: Mail Probe " + kToken);
        // The message is written outside new/ and renamed in, so a check can't see it half
        // written.
        fs::rename(dir_.File("tmp/msg"), maildir_ + "/new/msg");
      });
    }
    auto result = asio::co_spawn(
        io_,
        [channel]() -> asio::awaitable<std::optional<metrics::maildir::DetectionTime>> {
          // as_tuple turns a closed channel into an error code instead of an exception, which
          // becomes nullopt here.
          auto [ec, t] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return std::nullopt;
          co_return t;
        },
        asio::use_future);
    io_.run_for(20s);
    EXPECT_EQ(result.wait_for(0s), std::future_status::ready);
    return result.get();
  }

  const std::string kToken = "tok1tok2tok3tok4tok5tok6tok7tok8tok9tok0";
  testsupport::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string maildir_ = dir_.File("maildir");
  asio::io_context io_;
  asio::thread_pool pool_{1};
};

TEST_F(PollerTest, FindsALaterDeliveryAndRemovesIt) {
  const Clock::time_point start = Clock::now();
  auto found = run({.period = 20ms, .lifetime = 20s, .disableDeletion = false}, 150ms);
  ASSERT_TRUE(found);
  EXPECT_GE(*found - start, 150ms);
  EXPECT_FALSE(fs::exists(maildir_ + "/new/msg"));
}

TEST_F(PollerTest, FirstCheckComesOnePeriodAfterTheStart) {
  dir_.Write("maildir/new/msg", kToken);
  const Clock::time_point start = Clock::now();
  auto found = run({.period = 100ms, .lifetime = 20s, .disableDeletion = true});
  ASSERT_TRUE(found);
  EXPECT_GE(*found - start, 100ms);
  EXPECT_TRUE(fs::exists(maildir_ + "/new/msg"));
}

TEST_F(PollerTest, GivesUpAfterItsLifetime) {
  testing::internal::CaptureStderr();
  auto found = run({.period = 10ms, .lifetime = 100ms, .disableDeletion = false});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(found);
  EXPECT_NE(err.find("Checking maildir: " + maildir_ + ", token: " + kToken + ", files: []"), std::string::npos);
  EXPECT_NE(err.find("Stopped looking for token " + kToken + " in maildir " + maildir_ + " after 100ms"),
            std::string::npos)
      << err;
}

}  // namespace
