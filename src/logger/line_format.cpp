/*
 * Turns one log entry into its finished text without touching the logger's state. FormatLine picks
 * the form: KeyValueLine sorts the fields and quotes values where needed, while TemplateLine fills
 * the placeholders of kLineTemplate one after another. Both take field text from TemplateValue, to
 * which KeyValueText adds the Other kind. The order of replacements in TemplateLine matters,
 * because each one changes the first match it finds.
 */
#include "logger/line_format.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "logger/escape_controls.h"

namespace logger {
namespace {

using std::chrono::system_clock;

// ---- times ---------------------------------------------------------------

struct LocalTime {
  tm parts{};
  long nanos = 0;
};

LocalTime Local(system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  long nanos = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Half a
  // second before the epoch gives secs 0 and nanos -500000000, corrected here to -1 and 500000000.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  LocalTime lt;
  lt.nanos = nanos;
  // Also fills tm_gmtoff and tm_zone, which Rfc3339 and TimeValue read.
  localtime_r(&secs, &lt.parts);
  return lt;
}

// ".5", ".123456789"; empty when the fraction is zero.
std::string Fraction(long nanos) {
  if (nanos == 0) return {};
  // Padding to nine digits keeps leading zeros in place: 50000000 ns becomes 050000000 and, once
  // trimmed, ".05".
  std::string digits = fmt::format("{:09}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

std::string DateTime(const tm& p, char between) {
  // tm counts years from 1900 and months from 0.
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", p.tm_year + 1900, p.tm_mon + 1, p.tm_mday, between,
                     p.tm_hour, p.tm_min, p.tm_sec);
}

// 2024-05-01T10:20:30.5+02:00, or ...Z at a zero offset.
std::string Rfc3339(system_clock::time_point t) {
  LocalTime lt = Local(t);
  std::string out = DateTime(lt.parts, 'T') + Fraction(lt.nanos);
  long off = lt.parts.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off first, as dividing a negative offset would put a minus into both parts.
  // An offset of -12600 seconds gives -03:30.
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

// 2024-05-01 10:20:30.5 +0200 CEST: how a time reads as a field value.
std::string TimeValue(system_clock::time_point t) {
  LocalTime lt = Local(t);
  long off = lt.parts.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{} {}{:02}{:02} {}", DateTime(lt.parts, ' '), Fraction(lt.nanos), sign, off / 3600,
                     off / 60 % 60, lt.parts.tm_zone ? lt.parts.tm_zone : "");
}

// ---- field values ----------------------------------------------------------

// Text of a field value; nullopt for kinds the template form leaves out.
std::optional<std::string> TemplateValue(const FieldValue& v) {
  struct {
    std::optional<std::string> operator()(const std::string& s) const { return s; }
    std::optional<std::string> operator()(bool b) const { return b ? "true" : "false"; }
    std::optional<std::string> operator()(int64_t i) const { return std::to_string(i); }
    std::optional<std::string> operator()(const system_clock::time_point& t) const { return TimeValue(t); }
    std::optional<std::string> operator()(const Other&) const { return std::nullopt; }
  } visit;
  return std::visit(visit, v);
}

std::string KeyValueText(const FieldValue& v) {
  if (const Other* o = std::get_if<Other>(&v)) return o->text;
  // Other, the one kind for which TemplateValue has no text, has returned above, so the optional
  // holds a value here.
  return *TemplateValue(v);
}

// An empty value passes and is written as a bare `key=`. A blank, a quote or an equals sign makes
// the value need quotes.
bool BareValue(std::string_view v) {
  for (unsigned char c : v) {
    bool ok = std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// The text a "b" comes out as "a \"b\"". Bytes from 0x80 up are copied as they are, so UTF-8 text
// stays readable.
std::string Quoted(std::string_view v) {
  std::string out = "\"";
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

std::string KeyValueValue(std::string_view v) { return BareValue(v) ? std::string(v) : Quoted(v); }

std::string UpperName(Level level) {
  std::string upper(LevelName(level));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Pads to `width` characters, counting UTF-8 code points, not bytes.
std::string PadRight(std::string_view s, size_t width) {
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter
  // takes one column. Text already wider than `width` is not cut.
  size_t chars = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++chars;
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

// ---- the two forms -----------------------------------------------------------

std::string KeyValueLine(bool terminal, const LineInput& in) {
  // Sorting pointers leaves the caller's fields in their order, and the stable sort keeps fields
  // with equal keys in the order given.
  std::vector<const Field*> sorted;
  for (const Field& f : in.fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
  std::string line;
  if (terminal) {
    // Indexed by Level: red for Error, yellow for Warn, cyan for Info, white for Debug. A value
    // outside the enum also gets white.
    static constexpr int kColour[] = {31, 33, 36, 37};
    auto index = static_cast<size_t>(in.level);
    int colour = index < std::size(kColour) ? kColour[index] : 37;
    std::string_view trimmed = in.message;
    // A closing line feed would otherwise land inside the padded column and break the entry before
    // its fields.
    if (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
    const std::string msg = EscapeControls(trimmed);
    // Cutting to four letters lines the levels up: WARNING becomes WARN and ERROR becomes ERRO.
    line = fmt::format("\x1b[{}m{}\x1b[0m {} ", colour, UpperName(in.level).substr(0, 4), PadRight(msg, 44));
    for (const Field* f : sorted)
      line += fmt::format(" \x1b[{}m{}\x1b[0m={}", colour, f->key, KeyValueValue(KeyValueText(f->value)));
    line += "\n";
    return line;
  }
  // The message needs no EscapeControls here: a line feed is not a bare character, so Quoted
  // writes it as a backslash and n.
  line = "level=" + std::string(LevelName(in.level)) + " msg=" + KeyValueValue(in.message);
  for (const Field* f : sorted) line += " " + f->key + "=" + KeyValueValue(KeyValueText(f->value));
  line += "\n";
  return line;
}

// Leaves `s` unchanged when `from` does not occur.
void ReplaceFirst(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

std::string TemplateLine(const LineInput& in) {
  std::string line(kLineTemplate);
  // Every placeholder stands before %message%, so text inside the message is
  // never taken for one.
  ReplaceFirst(line, "%time%", Rfc3339(in.time));
  ReplaceFirst(line, "%message%", EscapeControls(in.message));
  ReplaceFirst(line, "%levelname%", UpperName(in.level));
  if (in.caller) {
    ReplaceFirst(line, "%lineno%", std::to_string(in.caller->line()));
    ReplaceFirst(line, "%filename%", in.caller->file_name());
  } else {
    // Drops the brackets along with both placeholders; the colon after them stays.
    ReplaceFirst(line, "[%filename%:%lineno%]", "");
  }
  for (const Field& f : in.fields) {
    std::optional<std::string> value = TemplateValue(f.value);
    if (!value) continue;
    // Puts the placeholder back behind the field just written, so the next field follows it: a=1
    // and then b=2 give "a=1 b=2 %extends%".
    ReplaceFirst(line, "%extends%", f.key + "=" + EscapeControls(*value) + " %extends%");
  }
  // Removes the marker but not the blanks around it, so a line without fields has two blanks
  // between the colon and the message.
  ReplaceFirst(line, "%extends%", "");
  return line;
}

}  // namespace

// Warn reads "warning" here, although the level text that Init accepts is "warn".
std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
  }
  return "unknown";
}

// `terminal` has no effect on the template form.
std::string FormatLine(Form form, bool terminal, const LineInput& in) {
  return form == Form::Template ? TemplateLine(in) : KeyValueLine(terminal, in);
}

}  // namespace logger
