#include "ratelimit/rate_limiter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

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
  bool stopped = false;                  // on strand
  asio::steady_timer* timer = nullptr;  // on strand
};

Clock::time_point NextTick(Clock::time_point start, Clock::time_point now, utils::Duration interval) {
  if (now < start) now = start;
  const auto passed = std::chrono::duration_cast<utils::Duration>(now - start);
  const utils::Duration untilNext = interval - passed % interval;  // in (0, interval]
  // An interval of centuries would overflow the clock: such a tick never comes.
  if (untilNext > std::chrono::duration_cast<utils::Duration>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(untilNext);
}

namespace {

// At most one token per tick; a tick that came while the loop was late is
// not made up for, just like a ticker that keeps only one pending tick.
asio::awaitable<void> refillLoop(std::shared_ptr<RateLimiter::Refill> state, utils::Duration interval) {
  asio::steady_timer timer(state->strand);
  const Clock::time_point start = Clock::now();
  while (!state->stopped) {
    timer.expires_at(NextTick(start, Clock::now(), interval));
    state->timer = &timer;
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    state->timer = nullptr;
    if (ec || state->stopped) break;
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

std::pair<std::shared_ptr<RateLimiter>, utils::Error> NewRateLimiter(asio::io_context& io, utils::Duration interval,
                                                                   int64_t size) {
  if (size <= 0) return {nullptr, ErrLimitNotPositive()};
  if (interval <= utils::Duration::zero()) return {nullptr, ErrInvalidLimit()};
  auto refill = std::make_shared<RateLimiter::Refill>(io, size);
  asio::co_spawn(refill->strand, refillLoop(refill, interval), [](std::exception_ptr) {});
  return {std::shared_ptr<RateLimiter>(new RateLimiter(interval, std::move(refill))), {}};
}

}  // namespace ratelimit
