#include "prom/float_format.h"

#include <charconv>
#include <cmath>

namespace prom {

namespace {

// The general form of to_chars without a precision is the shortest
// round-trip digit string laid out like %g: exactly the layout scrapers and
// the reference client agree on.
void appendShortest(std::string& out, double v) {
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general);
  out.append(buf, res.ptr);
}

// Copies `s`, writing backslash, newline and (for label values) the double
// quote as their backslash escapes. Plain runs are appended whole: most
// values have nothing to escape. A plain loop, since find_first_of over a
// set costs a memchr per byte.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quote)) continue;
    out.append(s.data() + plain, i - plain);
    out += '\\';
    out += c == '\n' ? 'n' : c;
    plain = i + 1;
  }
  out.append(s.data() + plain, s.size() - plain);
}

}  // namespace

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == 0) {
    out += '0';  // also for -0
  } else {
    appendShortest(out, v);
  }
}

void AppendProtoTextFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    appendShortest(out, v);
  }
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void AppendEscapedHelp(std::string& out, std::string_view help) { appendEscaped(out, help, false); }

void AppendEscapedLabelValue(std::string& out, std::string_view value) { appendEscaped(out, value, true); }

}  // namespace prom
