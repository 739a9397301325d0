/*
 * Converts option text to integers and booleans, returning an error for bad text. ParseInteger
 * first checks the whole text with DecimalShape, which also picks the route: exact integer
 * parsing, or a double for fractions and exponents.
 */
#include "cli/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace cli {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?; tells whether
// it is a plain integer (no fraction, no exponent).
bool DecimalShape(std::string_view s, bool& integral) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t whole = 0, fraction = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++whole;
  integral = true;
  if (i < s.size() && s[i] == '.') {
    integral = false;
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++fraction;
  }
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "+"
  // don't.
  if (whole + fraction == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    integral = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

}  // namespace

utils::Result<int64_t> ParseInteger(std::string_view text) {
  bool integral = false;
  if (!DecimalShape(text, integral)) return utils::Error("invalid number \"" + std::string(text) + "\"");
  // from_chars does not accept a leading plus. The shape check has already ruled out empty text,
  // so front() has a character to read.
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  auto outOfRange = [&] { return utils::Error("number \"" + std::string(text) + "\" out of range"); };
  if (integral) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return outOfRange();
    return value;
  }
  double value = std::trunc(std::strtod(std::string(digits).c_str(), nullptr));
  // The upper bound is 2^63, one above the largest int64_t, hence the strict comparison. "1e400"
  // becomes infinity and is refused here, before a cast that would be undefined.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return outOfRange();
  return static_cast<int64_t>(value);
}

utils::Result<bool> ParseSwitchValue(std::string_view text) {
  for (std::string_view w : {"1", "t", "T", "true", "True", "TRUE"})
    if (text == w) return true;
  for (std::string_view w : {"0", "f", "F", "false", "False", "FALSE"})
    if (text == w) return false;
  return utils::Error("invalid boolean \"" + std::string(text) + "\"");
}

}  // namespace cli
