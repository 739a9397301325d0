/*
 * Checks how unquoted YAML scalars are classified and turned into numbers. ResolvePlain names the
 * kind, while PlainInt and PlainFloat return the value, and the tables hold the boundary cases on
 * which YAML 1.1 and 1.2 differ.
 */
#include "utils/yaml/scalar.h"

#include <gtest/gtest.h>

#include <cmath>

using utils::yaml::ScalarKind;

TEST(YamlScalar, ResolvesPlainScalarsByYaml11Rules) {
  struct Case {
    const char* text;
    // A leading zero means octal, so "-007" is an integer while "08" and "09" fall back to text.
    // Twenty nines don't fit in 64 bits and resolve to Float instead.
    ScalarKind kind;
  } cases[] = {
      {"", ScalarKind::Null},
      {"~", ScalarKind::Null},
      {"NULL", ScalarKind::Null},
      {"nULL", ScalarKind::Str},
      {"yes", ScalarKind::Bool},
      {"Off", ScalarKind::Bool},
      {"yES", ScalarKind::Str},
      {"ja", ScalarKind::Str},
      {"8080", ScalarKind::Int},
      {"-0x1f", ScalarKind::Int},
      {"1_000", ScalarKind::Int},
      {"_1", ScalarKind::Str},
      {"0b102", ScalarKind::Str},
      {"09", ScalarKind::Str},
      {"1.5", ScalarKind::Float},
      {".5", ScalarKind::Float},
      {"1e3", ScalarKind::Str},
      {"1e", ScalarKind::Str},
      {".", ScalarKind::Str},
      {"-.inf", ScalarKind::Float},
      {"inf", ScalarKind::Str},
      {".NaN", ScalarKind::Float},
      {"0x", ScalarKind::Str},
      {"30s", ScalarKind::Str},
      {"1.2.3", ScalarKind::Str},
      {"99999999999999999999", ScalarKind::Float},
      // YAML 1.1, not 1.2: no 0o octal, a float needs its point and a signed exponent.
      {"08", ScalarKind::Str},
      {"0o17", ScalarKind::Str},
      {"1.0e3", ScalarKind::Str},
      {"1.0e+3", ScalarKind::Float},
      {"1.", ScalarKind::Float},
      {"-007", ScalarKind::Int},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utils::yaml::ResolvePlain(c.text), c.kind);
  }
}

TEST(YamlScalar, ReadsIntegersInEveryBase) {
  struct Case {
    const char* text;
    // "017" is octal, 1 * 8 + 7 = 15, and underscores between digits are skipped.
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-17", -17},
      {"+17", 17},
      {"0x1F", 31},
      {"017", 15},
      {"0b101", 5},
      {"1_000_000", 1000000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = utils::yaml::PlainInt(c.text);
    // Stops the test before an empty optional would be dereferenced below.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // The first two lie one past either end of int64_t: they must give no value, not a clamped or
  // wrapped one.
  for (const char* bad : {"9223372036854775808", "-9223372036854775809", "018", "08", "0o17", "1.0", "", "-", "0x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(utils::yaml::PlainInt(bad).has_value());
  }
}

TEST(YamlScalar, ReadsFloats) {
  EXPECT_DOUBLE_EQ(*utils::yaml::PlainFloat("-2.5e-1"), -0.25);
  EXPECT_DOUBLE_EQ(*utils::yaml::PlainFloat("1.5e+3"), 1500);
  EXPECT_DOUBLE_EQ(*utils::yaml::PlainFloat("1_0.5"), 10.5);
  // An exponent beyond the range of a double gives infinity, not an empty result.
  EXPECT_TRUE(std::isinf(*utils::yaml::PlainFloat("1.0e+400")));
  EXPECT_TRUE(std::isnan(*utils::yaml::PlainFloat(".nan")));
}
