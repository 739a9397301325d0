/*
 * Renders the option list as plain usage text or as a roff man page. Both drop hidden options
 * through Visible and share Placeholder and HelpText, so a change there shows in both. UsageText
 * goes over the options twice, first to find the column width and then to print; ManPage passes
 * names and help through Roff.
 */
#include "cli/usage.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace cli {
namespace {

// Wider left columns move their help text to the next line.
constexpr size_t kMaxFlagColumn = 30;

std::string Placeholder(const Option& o) {
  std::string upper = o.name;
  // An option "dry-run" gets the placeholder DRY_RUN.
  for (char& c : upper) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

std::string FlagText(const Option& o) {
  // The four spaces are as wide as "-x, ", so long names line up with or without a short one.
  std::string text = o.shortName ? fmt::format("-{}, --{}", o.shortName, o.name) : "    --" + o.name;
  if (o.TakesValue()) text += "=" + Placeholder(o);
  return text;
}

std::string HelpText(const Option& o) {
  if (!o.TakesValue() || o.defaultText.empty()) return o.help;
  return fmt::format("{} (default: {})", o.help, o.defaultText);
}

std::vector<const Option*> Visible(const std::vector<const Option*>& options) {
  std::vector<const Option*> visible;
  for (const Option* o : options)
    if (!o->hidden) visible.push_back(o);
  return visible;
}

// roff: a backslash prints as \e, a hyphen as \-, and a line may not start
// with a control character.
std::string Roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out.push_back(c);
  }
  // \& prints nothing but keeps the dot or quote from being the first character, where roff would
  // read a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::string UsageText(const std::string& appName, const std::vector<const Option*>& options) {
  std::vector<const Option*> visible = Visible(options);
  size_t column = 0;
  for (const Option* o : visible) {
    size_t width = FlagText(*o).size();
    // An overlong flag does not widen the column for the others. With widths 12, 20 and 41 the
    // column is 20.
    if (width <= kMaxFlagColumn) column = std::max(column, width);
  }
  std::string out = fmt::format("usage: {} [<flags>]\n\nFlags:\n", appName);
  for (const Option* o : visible) {
    std::string flag = FlagText(*o);
    // Only flags above the limit are wider than the column. They get a line of their own, and the
    // help follows on the next, padded to the shared column.
    if (flag.size() > column) {
      out += fmt::format("  {}\n  {:{}}  {}\n", flag, "", column, HelpText(*o));
    } else {
      out += fmt::format("  {:{}}  {}\n", flag, column, HelpText(*o));
    }
  }
  out += "\n";
  return out;
}

std::string ManPage(const std::string& appName, const std::vector<const Option*>& options) {
  std::string upper = appName;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string out =
      fmt::format(".TH \"{}\" \"1\"\n.SH \"NAME\"\n{}\n.SH \"SYNOPSIS\"\n.B {}\n[<flags>]\n.SH \"OPTIONS\"\n",
                  Roff(upper), Roff(appName), Roff(appName));
  for (const Option* o : Visible(options)) {
    out += ".TP\n";
    if (o->shortName) out += fmt::format("\\fB\\-{}\\fR, ", o->shortName);
    out += fmt::format("\\fB\\-\\-{}\\fR", Roff(o->name));
    if (o->TakesValue()) out += fmt::format("=\\fI{}\\fR", Roff(Placeholder(*o)));
    out += "\n" + Roff(HelpText(*o)) + "\n";
  }
  return out;
}

}  // namespace cli
