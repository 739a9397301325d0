/*
 * Pins how ParseByteSize turns text such as "10 MB" into a byte count, and the exact message for
 * each kind of refusal. Both tests walk a table, with SCOPED_TRACE naming the failing row.
 */
#include "utils/byte_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

TEST(ByteSize, ReadsNumbersAndUnits) {
  // Units ignore case, and an "i" selects powers of 1024: "10MB" is 10000000 but "10MiB" is
  // 10485760. Commas in the number are dropped, and 15 EiB is the largest whole EiB count that
  // fits in 64 bits.
  struct Case {
    const char* text;
    uint64_t want;
  } cases[] = {
      {"10MB", 10000000},
      {"10MiB", 10485760},
      {"10 MB", 10000000},
      {"1.5k", 1500},
      {"1,024", 1024},
      {"1,000,000", 1000000},
      {"42", 42},
      {"42b", 42},
      {"42 B", 42},
      {".5kb", 500},
      {"1.kb", 1000},
      {"2KiB", 2048},
      {"1gi", 1073741824},
      {"1GB", 1000000000},
      {"1Tib", 1099511627776ULL},
      {"1pb", 1000000000000000ULL},
      {"1EB", 1000000000000000000ULL},
      {"15EiB", 15ULL << 60},
      {"1.3b", 1},       // cut toward zero
      {"0.9999k", 999},  // cut toward zero
      {"7 mib \t", 7340032},
      {"0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = utils::ParseByteSize(c.text);
    // ASSERT leaves the test here, so a failed result is never dereferenced below.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ByteSize, RefusesWithTheCauseInTheMessage) {
  const std::string huge(400, '9');
  // Messages quote the unit in lower case but "too large" repeats the input as given. A leading
  // space or minus leaves the number empty. 400 nines exceed the range of a double and fail while
  // the number is parsed, whereas 16EiB, exactly 2^64, parses but does not fit in uint64_t.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"10XB", "unhandled size name: xb"},
      {"10 Mega", "unhandled size name: mega"},
      {"10m b", "unhandled size name: m b"},
      {"MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {" 10MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"-1MB", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {",", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {".", "strconv.ParseFloat: parsing \".\": invalid syntax"},
      {"1.2.3k", "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {huge, "strconv.ParseFloat: parsing \"" + huge + "\": value out of range"},
      {"16EiB", "too large: 16EiB"},
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"20000000 TB", "too large: 20000000 TB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = utils::ParseByteSize(c.text);
    EXPECT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

}  // namespace
