/*
 * Looks for one probe token in a Maildir on a fixed schedule and reports the outcome once, through
 * a channel. StartDeliveryPoller spawns the loop and returns the channel at once. The loop waits
 * for a tick, runs the blocking check on the thread pool, and ends by closing the channel, with a
 * value sent first only if the token was found.
 */
#include "metrics/maildir/poller.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "logger/std_logger.h"
#include "utils/async/run_on_pool.h"
#include "utils/tick_schedule.h"

namespace metrics::maildir {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Clock::duration PollerLifetime(utils::Duration timeout, utils::Duration interval, Clock::duration pollPeriod) {
  const Clock::duration longer = std::max<Clock::duration>(timeout, interval);
  // Compared before multiplying: a time-out of centuries must not overflow.
  if (longer >= Clock::duration(kMaxPollerLifetime) / kPollerLifetimeFactor) return kMaxPollerLifetime;
  // Cannot overflow: `longer` is below the cap divided by the factor here, so the product stays
  // below the cap.
  const Clock::duration scaled = longer * kPollerLifetimeFactor;
  // A short time-out with a long period still leaves room for kMinPollerLifetimeChecks periods,
  // unless the cap is lower.
  return std::min<Clock::duration>(std::max(scaled, pollPeriod * kMinPollerLifetimeChecks), kMaxPollerLifetime);
}

namespace {

// Strings and options are taken by value so they live in the coroutine frame across every
// suspension.
asio::awaitable<void> poll(std::shared_ptr<DeliveryChannel> channel, asio::thread_pool& pool,
                           std::string maildir, std::string token, PollerOptions options) {
  const Clock::time_point start = Clock::now();
  utils::TickSchedule schedule(start, options.period);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(schedule.Due());
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const Clock::time_point now = Clock::now();
    schedule.Take(now);
    // Tested before the check and strictly greater, so a tick exactly at the lifetime still looks
    // once more.
    if (now - start > options.lifetime) {
      logger::Printf("Stopped looking for token {} in maildir {} after {}", token, maildir,
                     utils::FormatDuration(options.lifetime));
      channel->close();
      co_return;
    }
    std::optional<DetectionTime> found = co_await utils::async::RunOnPool(
        pool, [&] { return checkMaildir(maildir, token, options.disableDeletion); });
    if (found) {
      // The channel buffers one value and this is the sole send, so it needs no waiting receiver;
      // closing afterwards leaves the buffered value receivable.
      channel->try_send(boost::system::error_code(), *found);
      channel->close();
      co_return;
    }
  }
}

}  // namespace

std::shared_ptr<DeliveryChannel> StartDeliveryPoller(const asio::any_io_executor& executor, asio::thread_pool& pool,
                                                     std::string maildir, std::string token,
                                                     PollerOptions options) {
  auto channel = std::make_shared<DeliveryChannel>(executor, 1);
  asio::co_spawn(executor, poll(channel, pool, std::move(maildir), std::move(token), options),
                 [](std::exception_ptr e) {
                   if (e) std::rethrow_exception(e);
                 });
  return channel;
}

}  // namespace metrics::maildir
