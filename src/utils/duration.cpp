/*
 * Converts between signed 64-bit nanosecond counts and text such as "1h30m". Parsing takes off the
 * sign, then sums number-and-unit terms as an unsigned magnitude, the helpers consuming their
 * digits from the front of one shared view, and puts the sign back last. Formatting works on the
 * magnitude too, so the most negative count, which has no positive int64_t counterpart, passes
 * both ways.
 */
#include "utils/duration.h"

#include <limits>

namespace utils {
namespace {

// 2^63, the magnitude of the lowest int64_t and one more than the highest, which is why a total
// without a minus sign gets a tighter check at the end of parsing.
constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
// Longer names first so "ms" is not read as "m".
constexpr Unit kUnits[] = {{"ns", 1},       {"us", 1000},      {"\xC2\xB5s", 1000},   {"\xCE\xBCs", 1000},
                           {"ms", 1000000}, {"s", 1000000000}, {"m", 60000000000ULL}, {"h", 3600000000000ULL}};

std::string Quote(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  q.append(s);
  q.push_back('"');
  return q;
}

// Every malformed text but a missing or unknown unit reads this way.
Error Invalid(std::string_view original) { return Error("time: invalid duration " + Quote(original)); }

// Reads a run of digits; false on overflow of the running value.
bool LeadingInt(std::string_view& s, uint64_t& value, bool& overflow) {
  size_t i = 0;
  value = 0;
  overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Up to this bound value * 10 + 9 still fits, whatever the next digit is. After an overflow
    // the loop goes on consuming digits without adding them.
    if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) overflow = true;
    if (!overflow) value = value * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  s.remove_prefix(i);
  return i > 0;
}

// Reads fraction digits as value/scale, dropping digits that no longer fit.
void LeadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  size_t i = 0;
  value = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    // Grows only with the digits kept, so value / scale remains the fraction: "25" gives 25 / 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes v / 10^prec with trailing fractional zeros removed.
std::string FormatFraction(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads to prec + 1 digits so the whole part is never empty: v = 5 with prec 3 becomes "0005",
  // split into "0" and "005".
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec + 1 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) {
    whole.push_back('.');
    whole.append(frac);
  }
  return whole;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view original) {
  std::string_view s = original;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the one number accepted without a unit; "00" goes on and fails
  // for the missing unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return Invalid(original);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Invalid(original);
    uint64_t whole = 0;
    bool overflow = false;
    size_t before = s.size();
    bool hadWhole = LeadingInt(s, whole, overflow);
    if (overflow) return Invalid(original);
    bool hadFraction = false;
    uint64_t frac = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t fracStart = s.size();
      LeadingFraction(s, frac, scale);
      hadFraction = s.size() != fracStart;
    }
    if (!hadWhole && !hadFraction) return Invalid(original);
    (void)before;
    // The unit runs to the next digit or dot, so "1h30m" is cut after "h", while "1 h" yields the
    // unknown unit " h".
    size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !(s[unitLen] >= '0' && s[unitLen] <= '9')) ++unitLen;
    std::string_view unitName = s.substr(0, unitLen);
    if (unitName.empty()) return Error("time: missing unit in duration " + Quote(original));
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
      if (u.name == unitName) unit = &u;
    if (!unit) return Error("time: unknown unit " + Quote(unitName) + " in duration " + Quote(original));
    s.remove_prefix(unitLen);
    // Dividing the limit avoids a product that could wrap; for hours the largest whole number let
    // through is 2562047.
    if (whole > kMaxMagnitude / unit->nanos) return Invalid(original);
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns. The cast drops
      // what is below a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (v > kMaxMagnitude) return Invalid(original);
    }
    // Checked before adding: two terms of 2^63 each would wrap to 0.
    if (v > kMaxMagnitude - total) return Invalid(original);
    total += v;
  }
  if (!negative && total > kMaxMagnitude - 1) return Invalid(original);
  // Negated while unsigned: 2^63 maps to itself and converts to the lowest int64_t, where negating
  // a signed value would overflow.
  int64_t signedTotal = negative ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return Duration(signedTotal);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      out = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      out = FormatFraction(u, 3) + "\xC2\xB5s";
    else
      out = FormatFraction(u, 6) + "ms";
  } else {
    // From one second up, minutes are written whenever hours are, even as zero: 3600 s gives
    // "1h0m0s" and 90.5 s gives "1m30.5s".
    uint64_t hours = u / 3600000000000ULL;
    uint64_t rest = u % 3600000000000ULL;
    uint64_t minutes = rest / 60000000000ULL;
    uint64_t secNanos = rest % 60000000000ULL;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += FormatFraction(secNanos, 9) + "s";
  }
  std::string text;
  text.reserve(out.size() + 1);
  if (negative) text.push_back('-');
  text.append(out);
  return text;
}

double Seconds(Duration d) {
  int64_t n = d.count();
  // Converting n in one go could round once it passes 2^53 ns, about 104 days; split, the whole
  // seconds stay exact.
  return static_cast<double>(n / 1000000000) + static_cast<double>(n % 1000000000) / 1e9;
}

}  // namespace utils
