#include "logger/line_format.h"

#include <algorithm>
#include <cctype>

namespace logger {
namespace {

bool BareValue(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    bool ok = std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == '@' || c == '^' ||
              c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

std::string KeyValueText(const FieldValue& v) {
  struct {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(const std::chrono::system_clock::time_point& t) const {
      return fmt::format("{}", std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    }
    std::string operator()(const Other& o) const { return o.text; }
  } visit;
  return std::visit(visit, v);
}

std::string KeyValueLine(bool terminal, const LineInput& in) {
  std::vector<const Field*> sorted;
  for (const Field& f : in.fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->key < b->key; });
  std::string line;
  if (terminal) {
    static constexpr int kColour[] = {31, 33, 36, 37};
    std::string upper(LevelName(in.level));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string_view msg = in.message;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    line = fmt::format("\x1b[{}m{}\x1b[0m {:<44}", kColour[static_cast<int>(in.level)],
                       upper.substr(0, 4), msg);
    for (const Field* f : sorted)
      line += fmt::format(" \x1b[{}m{}\x1b[0m={}", kColour[static_cast<int>(in.level)], f->key,
                          KeyValueText(f->value));
    line += " \n";
    return line;
  }
  auto value = [](std::string_view v) { return BareValue(v) ? std::string(v) : Quoted(v); };
  line = "level=" + std::string(LevelName(in.level)) + " msg=" + value(in.message);
  for (const Field* f : sorted) line += " " + f->key + "=" + value(KeyValueText(f->value));
  line += "\n";
  return line;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  return "unknown";
}

std::string FormatLine(Form form, bool terminal, const LineInput& in) {
  if (form == Form::KeyValue) return KeyValueLine(terminal, in);
  // Template form comes with the log-file work; until then the key-value form.
  return KeyValueLine(false, in);
}

}  // namespace logger
