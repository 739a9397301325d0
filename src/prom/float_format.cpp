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

// Copies `s`, writing each of `special` (a subset of backslash, double
// quote and newline) as its backslash escape. Whole runs of plain bytes are
// appended at once: most values have nothing to escape.
void appendEscaped(std::string& out, std::string_view s, std::string_view special) {
  while (!s.empty()) {
    const size_t at = s.find_first_of(special);
    out.append(s.substr(0, at));
    if (at == std::string_view::npos) return;
    out += '\\';
    out += s[at] == '\n' ? 'n' : s[at];
    s.remove_prefix(at + 1);
  }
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

void AppendEscapedHelp(std::string& out, std::string_view help) {
  appendEscaped(out, help, "\\\n");
}

void AppendEscapedLabelValue(std::string& out, std::string_view value) {
  appendEscaped(out, value, "\\\"\n");
}

}  // namespace prom
