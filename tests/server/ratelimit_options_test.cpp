/*
 * Checks the rate limit options: their defaults, given values, and the parse error for an interval
 * that is not a duration.
 */
#include <gtest/gtest.h>

#include "server/ratelimit_options.h"

using namespace std::chrono_literals;

TEST(RateLimitOptions, DefaultsAndValues) {
  // "10.9" becomes 10: the fraction is cut off, not rounded. Values are accepted both after "="
  // and as the next argument.
  struct Case {
    std::vector<std::string> args;
    utils::Duration interval;
    int64_t size;
    bool use;
  } cases[] = {
      {{}, 1s, 100, false},
      {{"--rate_limit_interval=250ms", "--rate_limit_size", "10.9", "--use_ratelimit"}, 250ms, 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    cli::Parser parser("pellor");
    server::RateLimitFlags flags = server::RegisterRateLimitFlags(parser);
    ASSERT_TRUE(parser.TryParse(c.args).Continue());
    EXPECT_EQ(flags.interval->count(), c.interval.count());
    EXPECT_EQ(*flags.size, c.size);
    EXPECT_EQ(*flags.use, c.use);
  }
  cli::Parser parser("pellor");
  server::RegisterRateLimitFlags(parser);
  // The bad interval already fails in TryParse, before any flag is read.
  EXPECT_EQ(parser.TryParse({"--rate_limit_interval=fast"}).err,
            "pellor: error: invalid value for flag '--rate_limit_interval': time: invalid duration \"fast\", try "
            "--help\n");
}
