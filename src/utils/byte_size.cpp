#include "utils/byte_size.h"

#include <array>
#include <charconv>
#include <string>

namespace utils {
namespace {

struct Unit {
  std::string_view name;
  uint64_t factor;
};

constexpr uint64_t kKilo = 1000, kKibi = 1024;
// clang-format 14 reads `{"m", kKilo * kKilo}` as a pointer declaration.
// clang-format off
constexpr std::array<Unit, 26> kUnits = {{
    {"", 1},
    {"b", 1},
    {"k", kKilo},
    {"kb", kKilo},
    {"ki", kKibi},
    {"kib", kKibi},
    {"m", kKilo * kKilo},
    {"mb", kKilo * kKilo},
    {"mi", kKibi * kKibi},
    {"mib", kKibi * kKibi},
    {"g", kKilo * kKilo * kKilo},
    {"gb", kKilo * kKilo * kKilo},
    {"gi", kKibi * kKibi * kKibi},
    {"gib", kKibi * kKibi * kKibi},
    {"t", kKilo * kKilo * kKilo * kKilo},
    {"tb", kKilo * kKilo * kKilo * kKilo},
    {"ti", kKibi * kKibi * kKibi * kKibi},
    {"tib", kKibi * kKibi * kKibi * kKibi},
    {"p", kKilo * kKilo * kKilo * kKilo * kKilo},
    {"pb", kKilo * kKilo * kKilo * kKilo * kKilo},
    {"pi", kKibi * kKibi * kKibi * kKibi * kKibi},
    {"pib", kKibi * kKibi * kKibi * kKibi * kKibi},
    {"e", kKilo * kKilo * kKilo * kKilo * kKilo * kKilo},
    {"eb", kKilo * kKilo * kKilo * kKilo * kKilo * kKilo},
    {"ei", kKibi * kKibi * kKibi * kKibi * kKibi * kKibi},
    {"eib", kKibi * kKibi * kKibi * kKibi * kKibi * kKibi},
}};
// clang-format on

// 2^64 as a double: the first product that no longer fits in 64 bits.
constexpr double kTwoTo64 = 18446744073709551616.0;

// Blank at either end of the unit: ASCII white space plus NEL and NBSP.
size_t BlankAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (s[i + 1] == '\x85' || s[i + 1] == '\xA0')) return 2;
  return 0;
}
size_t BlankBefore(std::string_view s, size_t end) {
  if (end >= 1 && BlankAt(s, end - 1) == 1) return 1;
  if (end >= 2 && BlankAt(s, end - 2) == 2) return 2;
  return 0;
}

std::string TrimLower(std::string_view s) {
  size_t begin = 0, end = s.size(), n;
  while (begin < end && (n = BlankAt(s, begin)) != 0) begin += n;
  while (end > begin && (n = BlankBefore(s, end)) != 0) end -= n;
  std::string out(s.substr(begin, end - begin));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Reads a plain decimal number ("12", "1.5", ".5", "1."), with the error
// wording users know from the Go-based tools this setting comes from.
Result<double> ReadNumber(const std::string& num) {
  auto fail = [&](std::string_view why) {
    return Error("strconv.ParseFloat: parsing \"" + num + "\": " + std::string(why));
  };
  size_t dots = 0, digits = 0;
  for (char c : num) (c == '.' ? dots : digits)++;
  if (digits == 0 || dots > 1) return fail("invalid syntax");
  double value = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), value, std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Only overflow is an error; a value too small to represent reads as zero.
    size_t intEnd = num.find('.');
    if (num.find_first_not_of('0') < std::min(intEnd, num.size())) return fail("value out of range");
    return 0.0;
  }
  if (ec != std::errc() || end != num.data() + num.size()) return fail("invalid syntax");
  return value;
}

}  // namespace

Result<uint64_t> ParseByteSize(std::string_view text) {
  size_t numEnd = 0;
  while (numEnd < text.size() &&
         ((text[numEnd] >= '0' && text[numEnd] <= '9') || text[numEnd] == '.' || text[numEnd] == ','))
    ++numEnd;
  std::string num;
  for (char c : text.substr(0, numEnd))
    if (c != ',') num.push_back(c);

  Result<double> value = ReadNumber(num);
  if (!value) return value.error();

  std::string unit = TrimLower(text.substr(numEnd));
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    double product = *value * static_cast<double>(u.factor);
    if (product >= kTwoTo64) return Error("too large: " + std::string(text));
    return static_cast<uint64_t>(product);
  }
  return Error("unhandled size name: " + unit);
}

}  // namespace utils
