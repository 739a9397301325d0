#pragma once
// The command-line options of the metrics path's rate limiter.

#include <cstdint>

#include "cli/parser.h"
#include "utils/duration.h"

namespace server {

// Values owned by the parser; filled when it parses.
struct RateLimitFlags {
  utils::Duration* interval = nullptr;  // refill interval of the token bucket
  int64_t* size = nullptr;              // size of the token bucket
  bool* use = nullptr;                  // put the rate limiter in front of the metrics path
};

// Registers --rate_limit_interval (1s), --rate_limit_size (100) and --use_ratelimit.
RateLimitFlags RegisterRateLimitFlags(cli::Parser& parser);

}  // namespace server
