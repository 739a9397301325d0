#pragma once
// A token bucket shared by every request of the metrics path: full at start,
// at most `size` tokens, one token back per interval while there is room,
// one token per admitted request. Nobody ever waits for a token.
// Thread-safety: Get and Stop may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "ratelimit/token_bucket.h"
#include "utils/duration.h"
#include "utils/error.h"
#include "utils/result.h"

namespace boost::asio {
class io_context;
}

namespace ratelimit {

// The fixed errors; each is always the same object.
const utils::Error& ErrLimitNotPositive();  // "limit must be greater than zero"
const utils::Error& ErrInvalidLimit();      // "invalid limit"
const utils::Error& ErrRateLimited();       // "rate limited"

class RateLimiter {
 public:
  ~RateLimiter();  // stops the refill task
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token: an empty error, or ErrRateLimited() when there is none.
  utils::Error Get();
  // Ends the refill task; the tokens left can still be taken. Idempotent.
  void Stop();

  utils::Duration Interval() const { return limit_; }
  int64_t Available() const;

  struct Refill;  // the refill task's shared state

 private:
  friend utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(boost::asio::io_context&, utils::Duration, int64_t);
  RateLimiter(utils::Duration interval, std::shared_ptr<Refill> refill);

  utils::Duration limit_;
  std::shared_ptr<Refill> refill_;
};

// Checks the size first ("limit must be greater than zero"), then the
// interval ("invalid limit"); on success the bucket is full and its refill
// task runs on `io`, ticking at every multiple of the interval after now.
utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(boost::asio::io_context& io, utils::Duration interval,
                                                           int64_t size);

}  // namespace ratelimit
