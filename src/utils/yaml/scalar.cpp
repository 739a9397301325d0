#include "utils/yaml/scalar.h"

#include <cstdlib>
#include <limits>
#include <string>

namespace utils::yaml {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Underscores only group digits; they may not stand alone or lead the text.
std::optional<std::string> WithoutUnderscores(std::string_view text) {
  if (text.empty() || text.front() == '_') return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '_') out.push_back(c);
  return out;
}

// Magnitude in the given base; fails on an empty run, a foreign digit or overflow.
std::optional<uint64_t> Magnitude(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return value;
}

bool StartsWithPrefix(std::string_view s, char lower) {
  return s.size() >= 2 && s[0] == '0' && (s[1] == lower || s[1] == lower - 'a' + 'A');
}

}  // namespace

std::optional<bool> PlainBool(std::string_view t) {
  for (std::string_view w : {"true", "True", "TRUE", "yes", "Yes", "YES", "y", "Y", "on", "On", "ON"})
    if (t == w) return true;
  for (std::string_view w : {"false", "False", "FALSE", "no", "No", "NO", "n", "N", "off", "Off", "OFF"})
    if (t == w) return false;
  return std::nullopt;
}

std::optional<int64_t> PlainInt(std::string_view text) {
  auto cleaned = WithoutUnderscores(text);
  if (!cleaned) return std::nullopt;
  std::string_view s = *cleaned;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::optional<uint64_t> magnitude;
  if (StartsWithPrefix(s, 'x')) {
    magnitude = Magnitude(s.substr(2), 16);
  } else if (StartsWithPrefix(s, 'b')) {
    magnitude = Magnitude(s.substr(2), 2);
  } else if (s.size() > 1 && s[0] == '0') {
    magnitude = Magnitude(s.substr(1), 8);
  } else {
    magnitude = Magnitude(s, 10);
  }
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<double> PlainFloat(std::string_view text) {
  for (std::string_view w : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})
    if (text == w) return std::numeric_limits<double>::infinity();
  for (std::string_view w : {"-.inf", "-.Inf", "-.INF"})
    if (text == w) return -std::numeric_limits<double>::infinity();
  for (std::string_view w : {".nan", ".NaN", ".NAN"})
    if (text == w) return std::numeric_limits<double>::quiet_NaN();

  auto cleaned = WithoutUnderscores(text);
  if (!cleaned) return std::nullopt;
  std::string_view s = *cleaned;
  // Shape check first: strtod alone would also take "inf", "nan" or hex.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++intDigits;
  if (i == s.size()) {
    // No point: only a decimal integer too large for int64 reads as a
    // number here; "08" or "1e3" are text under YAML 1.1.
    const size_t first = i - intDigits;
    if (intDigits == 0 || (s[first] == '0' && intDigits > 1)) return std::nullopt;
  } else {
    if (s[i] != '.') return std::nullopt;
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    // ... and an exponent with its sign written out.
    if (i == s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
    ++i;
    size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  // The shape is checked, so strtod reads all of it; out of range it gives
  // a signed infinity or zero, as a decoder rounds such numbers.
  std::string number(s);
  return std::strtod(number.c_str(), nullptr);
}

ScalarKind ResolvePlain(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return ScalarKind::Null;
  if (PlainBool(text)) return ScalarKind::Bool;
  if (PlainInt(text)) return ScalarKind::Int;
  if (PlainFloat(text)) return ScalarKind::Float;
  return ScalarKind::Str;
}

}  // namespace utils::yaml
