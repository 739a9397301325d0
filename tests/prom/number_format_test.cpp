// Numbers and strings as the exposition writes them.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "prom/float_format.h"

namespace {

TEST(NumberFormat, FloatsInTheReferenceLayout) {
  struct Case {
    double in;
    const char* text;   // the text format
    const char* proto;  // the protobuf text format
  };
  // Exponents start at 1e6 and below 0.0001: 999999 and 0.0001 are written plainly, 1e6 becomes
  // 1e+06 and 1e-5 becomes 1e-05, with at least two exponent digits. The two formats differ in
  // negative zero, whose sign the text format drops, and in how they spell infinity and NaN.
  const Case cases[] = {
      {0, "0", "0"},
      {-0.0, "0", "-0"},
      {1, "1", "1"},
      {-1, "-1", "-1"},
      {0.1, "0.1", "0.1"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
      {123456, "123456", "123456"},
      {999999, "999999", "999999"},
      {1e6, "1e+06", "1e+06"},
      {1234567, "1.234567e+06", "1.234567e+06"},
      {0.0001, "0.0001", "0.0001"},
      {1e-5, "1e-05", "1e-05"},
      {-3e-7, "-3e-07", "-3e-07"},
      {1765987234.0, "1.765987234e+09", "1.765987234e+09"},
      {1765987234.5, "1.7659872345e+09", "1.7659872345e+09"},
      {51.2, "51.2", "51.2"},
      {1e100, "1e+100", "1e+100"},
      {5e-324, "5e-324", "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {INFINITY, "+Inf", "inf"},
      {-INFINITY, "-Inf", "-inf"},
      {NAN, "NaN", "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text, proto;
    prom::AppendFloat(text, c.in);
    prom::AppendProtoTextFloat(proto, c.in);
    // Comparing strings lets NaN be checked like any other value, though as a double it is unequal
    // even to itself.
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(proto, c.proto);
  }
}

TEST(NumberFormat, Escaping) {
  struct Case {
    const char* in;
    const char* help;
    const char* label;
  };
  // Backslash and newline are escaped in both places, the double quote just in label values,
  // because those are written inside quotes and help text is not. Tabs and non-ASCII characters
  // pass unchanged.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"", "", ""},
      {"a\\b", "a\\\\b", "a\\\\b"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
      {"\\\"\n", "\\\\\"\\n", "\\\\\\\"\\n"},
      {"tab\there é", "tab\there é", "tab\there é"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string help, label;
    prom::AppendEscapedHelp(help, c.in);
    prom::AppendEscapedLabelValue(label, c.in);
    EXPECT_EQ(help, c.help);
    EXPECT_EQ(label, c.label);
  }
}

}  // namespace
