/*
 * Registers the rate limiter's options with the parser and returns pointers whose values are
 * meaningful only after it has parsed.
 */
#include "server/ratelimit_options.h"

namespace server {

RateLimitFlags RegisterRateLimitFlags(cli::Parser& parser) {
  RateLimitFlags flags;
  flags.interval = parser.Duration("rate_limit_interval", 0, "rate limit interval", "1s");
  flags.size = parser.Integer("rate_limit_size", 0, "rate limit size", "100");
  flags.use = parser.Switch("use_ratelimit", 0, "use rate limit");
  return flags;
}

}  // namespace server
