#include "ratelimit/rate_limiter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/spawn.h"
#include "utils/tick_schedule.h"

namespace ratelimit {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const utils::Error& ErrLimitNotPositive() {
  static const utils::Error e("limit must be greater than zero");
  return e;
}
const utils::Error& ErrInvalidLimit() {
  static const utils::Error e("invalid limit");
  return e;
}
const utils::Error& ErrRateLimited() {
  static const utils::Error e("rate limited");
  return e;
}

// Shared by the limiter and its refill coroutine. `timer` is touched only on
// `strand`: it points at the coroutine's own timer while that one waits.
struct RateLimiter::Refill {
  Refill(asio::io_context& io, int64_t size) : strand(asio::make_strand(io)), bucket(size) {}
  asio::strand<asio::io_context::executor_type> strand;
  TokenBucket bucket;
  bool stopped = false;                 // on strand
  asio::steady_timer* timer = nullptr;  // on strand
};

namespace {

// At most one token per tick; a tick that came while the loop was late is
// not made up for, just like a ticker that keeps only one pending tick.
asio::awaitable<void> refillLoop(std::shared_ptr<RateLimiter::Refill> state, utils::TickSchedule schedule) {
  asio::steady_timer timer(state->strand);
  while (!state->stopped) {
    timer.expires_at(schedule.Due());
    state->timer = &timer;
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    state->timer = nullptr;
    if (ec || state->stopped) break;
    schedule.Take(Clock::now());
    state->bucket.Refill();
  }
}

}  // namespace

RateLimiter::RateLimiter(utils::Duration interval, std::shared_ptr<Refill> refill)
    : limit_(interval), refill_(std::move(refill)) {}

RateLimiter::~RateLimiter() { Stop(); }

utils::Error RateLimiter::Get() {
  if (refill_->bucket.TryTake()) return {};
  return ErrRateLimited();
}

int64_t RateLimiter::Available() const { return refill_->bucket.Available(); }

void RateLimiter::Stop() {
  asio::post(refill_->strand, [state = refill_] {
    state->stopped = true;
    if (state->timer) state->timer->cancel();
  });
}

utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(asio::io_context& io, utils::Duration interval,
                                                           int64_t size) {
  if (size <= 0) return ErrLimitNotPositive();
  if (interval <= utils::Duration::zero()) return ErrInvalidLimit();
  auto refill = std::make_shared<RateLimiter::Refill>(io, size);
  utils::TickSchedule schedule(Clock::now(), std::chrono::duration_cast<Clock::duration>(interval));
  async::Spawn(refill->strand, "rate limit refill", refillLoop(refill, schedule));
  return std::shared_ptr<RateLimiter>(new RateLimiter(interval, std::move(refill)));
}

}  // namespace ratelimit
