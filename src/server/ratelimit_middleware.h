#pragma once
// The rate-limit middleware of the metrics path.

#include <cstdint>
#include <memory>

#include "ratelimit/rate_limiter.h"
#include "server/request.h"
#include "utils/duration.h"

namespace server {

// Logs its set-up (interval and size are only reported) and returns a
// middleware that takes one token per request and answers 429 "rate limited"
// when the bucket is empty. Without a limiter (its creation failed) every
// request passes.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, utils::Duration interval, int64_t size);

}  // namespace server
