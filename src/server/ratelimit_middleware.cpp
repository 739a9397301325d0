#include "server/ratelimit_middleware.h"

#include "logger/logger.h"

namespace server {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, utils::Duration interval, int64_t size) {
  logger::Infof("ratelimit middleware init");
  logger::Debugf("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                 utils::FormatDuration(interval), size);
  return [limiter = std::move(limiter)](Request& request) {
    // A limiter that could not be made (bad options, already logged at
    // set-up) limits nothing: refusing every scrape would turn a typo in an
    // option into a silent outage of the metrics.
    if (!limiter) return;
    if (utils::Error err = limiter->Get()) {
      request.Error = err;
      request.Fail(429);
    }
  };
}

}  // namespace server
