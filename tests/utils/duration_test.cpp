/*
 * Checks duration parsing, formatting and conversion to seconds, including both ends of the signed
 * 64-bit nanosecond range.
 */
#include "utils/duration.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using utils::Duration;

TEST(Duration, ParsesGoSyntax) {
  // Microseconds may be spelled "us", with the micro sign (C2 B5) or with the Greek mu (CE BC).
  // The last two rows are the range limits: 9223372036854775808ns is accepted only with a minus.
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"300ms", 300ms},
      {"1.5h", 90min},
      {"2h45m", 165min},
      {"-1m", -1min},
      {"1s", 1s},
      {"168h", 168h},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"1ns", 1ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"+2s", 2s},
      {"1h1m1s1ms", 3661001ms},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = utils::ParseDuration(c.text);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

TEST(Duration, RefusesMalformedText) {
  // A sign may stand only at the front, spaces are refused, and a number other than zero needs a
  // unit.
  for (const char* bad : {"", "1", "s", "1x", "-", ".", "1.5", "1h-1m", " 1s", "1s ", "9223372036854775808ns",
                          "100000000000000000000h"}) {
    SCOPED_TRACE(bad);
    auto got = utils::ParseDuration(bad);
    EXPECT_FALSE(got);
    EXPECT_NE(got.error().Text().find("time: "), std::string::npos) << got.error().Text();
  }
}

TEST(Duration, FormatsLikeLogLines) {
  // Zero minutes and seconds are kept below a larger unit, as in "1h0m0s". INT64_MIN has no
  // positive counterpart in 64 bits, so its row catches formatting that simply negates the value.
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {2500ms, "2.5s"},
      {1min, "1m0s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {168h, "168h0m0s"},
      {-1min, "-1m0s"},
      {100ms, "100ms"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::FormatDuration(c.d), c.want);
}

// The fraction must carry the sign of the whole: -1500ms is -1 and -0.5, and a positive remainder
// would give -0.5 in total.
TEST(Duration, SecondsKeepSignOfRemainder) {
  EXPECT_DOUBLE_EQ(utils::Seconds(1500ms), 1.5);
  EXPECT_DOUBLE_EQ(utils::Seconds(-1500ms), -1.5);
  EXPECT_DOUBLE_EQ(utils::Seconds(100ms), 0.1);
}
