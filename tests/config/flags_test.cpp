/*
 * Parses three argument lists, each with a new parser, and compares the dereferenced flags: the
 * defaults, a short option with a separate value, and the = and --no- forms.
 */
#include "config/flags.h"

#include <gtest/gtest.h>

TEST(ConfigFlags, ScrapeUriAndInsecure) {
  struct Case {
    std::vector<std::string> args;
    std::string scrapeUri;
    bool insecure;
  } cases[] = {
      {{}, "", false},
      {{"-s", "https://example.test/metrics", "--insecure"}, "https://example.test/metrics", true},
      {{"--scrape_uri=x", "--no-insecure"}, "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    cli::Parser parser("pellor");
    config::Flags flags = config::RegisterFlags(parser);
    ASSERT_TRUE(parser.TryParse(c.args).Continue());
    EXPECT_EQ(*flags.scrapeUri, c.scrapeUri);
    EXPECT_EQ(*flags.insecure, c.insecure);
  }
}
