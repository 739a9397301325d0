/*
 * Registers typed options and parses argument lists into them. Add builds each Option and the
 * typed methods return a pointer to its value. TryParse resets the options, then walks the words
 * with an ArgumentCursor, handing each to ParseLong or ParseShorts, which look up the option and
 * store through Assign. The built-in switches are ordinary options whose values TryParse reads
 * once all words are accepted; Parse alone writes output and exits.
 */
#include "cli/parser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "cli/completion.h"
#include "cli/usage.h"
#include "cli/value_text.h"
#include "utils/path.h"

namespace cli {
namespace {

constexpr std::string_view kCompletionBash = "--completion-bash";

// The next argument is taken as a value unless it looks like an option;
// negative numbers and durations ("-5", "-1m", "-.5s") are values.
bool LooksLikeOption(std::string_view arg) {
  // A lone "-" is too short to be an option, so it can be taken as a value.
  return arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9') && arg[1] != '.';
}

// The whole character at the start of `s`, so an unknown multibyte short
// option is named intact.
std::string_view FirstCharacter(std::string_view s) {
  auto lead = static_cast<unsigned char>(s[0]);
  // The lead byte of UTF-8 gives the length: 0xC3 starts two bytes, 0xE2 three. A stray
  // continuation byte counts as one, and the min below keeps a cut-off character within the text.
  size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return s.substr(0, std::min(n, s.size()));
}

// Defaults go through the same value parsers as command-line text, so a bad one throws at
// registration instead of surfacing during a parse. A switch ignores `text` and starts false.
Value ParseDefault(const std::string& name, ValueKind kind, const std::string& text) {
  const auto refuse = [&](const utils::Error& error) {
    return std::invalid_argument("default of option '" + name + "': " + error.Text());
  };
  const auto valueOf = [&](auto parsed) -> Value {
    if (!parsed) throw refuse(parsed.error());
    return *parsed;
  };
  switch (kind) {
    case ValueKind::Text: return text;
    case ValueKind::Switch: return false;
    case ValueKind::Integer: return valueOf(ParseInteger(text));
    case ValueKind::Duration: return valueOf(utils::ParseDuration(text));
  }
  throw refuse(utils::Error());
}

}  // namespace

// The arguments still to read; a valued option may take the next one.
struct ArgumentCursor {
  const std::vector<std::string>& args;
  size_t index = 0;

  // The next argument as a value, unless it looks like an option.
  std::optional<std::string> NextValue();
};

// The hiding loop runs before the program can register anything, so it touches only the built-ins;
// options added later stay visible.
Parser::Parser(std::string_view program) : appName_(utils::BaseName(program)) {
  help_ = Switch("help", 0, "Show context-sensitive help (also try --help-long and --help-man).");
  helpLong_ = Switch("help-long", 0, "Generate long help.");
  helpMan_ = Switch("help-man", 0, "Generate a man page.");
  // No pointer is kept, because TryParse looks for this word in the raw arguments before normal
  // parsing. Registering it still reserves the name.
  Switch(std::string(kCompletionBash.substr(2)), 0, "Output possible completions for the given args.");
  scriptBash_ = Switch("completion-script-bash", 0, "Generate completion script for bash.");
  scriptZsh_ = Switch("completion-script-zsh", 0, "Generate completion script for ZSH.");
  for (auto& o : options_)
    if (o->name != "help") o->hidden = true;
}

Option& Parser::Add(std::string name, char shortName, std::string help, std::string defaultText, ValueKind kind) {
  if (name.empty() || FindLong(name)) throw std::logic_error("option '" + name + "' registered twice");
  CheckShortFree(shortName);
  auto option = std::make_unique<Option>();
  // Must come before the moves below, which empty `name` and `defaultText`. If it throws, options_
  // is still unchanged.
  option->initial = ParseDefault(name, kind, defaultText);
  option->value = option->initial;
  option->name = std::move(name);
  option->shortName = shortName;
  option->help = std::move(help);
  option->defaultText = std::move(defaultText);
  option->kind = kind;
  // The vector may reallocate as it grows, but each Option stays at its own heap address, which
  // the pointers handed out rely on.
  options_.push_back(std::move(option));
  return *options_.back();
}

std::string* Parser::Text(std::string name, char shortName, std::string help, std::string defaultText) {
  // The variant already holds the alternative that ParseDefault chose for this kind. Later writes
  // must keep that alternative, or the returned pointer would refer to a destroyed object.
  return &std::get<std::string>(
      Add(std::move(name), shortName, std::move(help), std::move(defaultText), ValueKind::Text).value);
}

bool* Parser::Switch(std::string name, char shortName, std::string help) {
  return &std::get<bool>(Add(std::move(name), shortName, std::move(help), "", ValueKind::Switch).value);
}

int64_t* Parser::Integer(std::string name, char shortName, std::string help, std::string defaultText) {
  return &std::get<int64_t>(
      Add(std::move(name), shortName, std::move(help), std::move(defaultText), ValueKind::Integer).value);
}

utils::Duration* Parser::Duration(std::string name, char shortName, std::string help, std::string defaultText) {
  return &std::get<utils::Duration>(
      Add(std::move(name), shortName, std::move(help), std::move(defaultText), ValueKind::Duration).value);
}

void Parser::SetShort(std::string_view name, char shortName) {
  Option* option = FindLong(name);
  if (!option) throw std::logic_error("no option '" + std::string(name) + "' to give a short name");
  // Checked before the change, so a refused name leaves the option as it was. Passing 0 removes
  // the short name; passing the name the option already has throws as taken.
  CheckShortFree(shortName);
  option->shortName = shortName;
}

void Parser::CheckShortFree(char shortName) const {
  if (shortName == 0) return;
  bool valid = (shortName >= 'a' && shortName <= 'z') || (shortName >= 'A' && shortName <= 'Z') ||
               (shortName >= '0' && shortName <= '9');
  if (!valid) throw std::logic_error(std::string("short option name '") + shortName + "' is not a letter or digit");
  for (const auto& o : options_)
    if (o->shortName == shortName) throw std::logic_error(std::string("short option -") + shortName + " taken twice");
}

Option* Parser::FindLong(std::string_view name) {
  for (auto& o : options_)
    if (o->name == name) return o.get();
  return nullptr;
}

Option* Parser::FindShort(char shortName) {
  for (auto& o : options_)
    if (shortName != 0 && o->shortName == shortName) return o.get();
  return nullptr;
}

ParseOutcome Parser::Error(std::string_view message) const {
  return ParseOutcome{1, "", appName_ + ": error: " + std::string(message) + ", try --help\n"};
}

// Stores the value text of a valued option, or says why it can't.
utils::Error Parser::Assign(Option& option, std::string_view text, std::string_view asWritten) {
  // Works for each parser's result type. On success it stores the same variant alternative as the
  // default; on failure the old value stays and the message names the flag as the user typed it.
  const auto store = [&](auto parsed) {
    if (parsed) {
      option.value = *parsed;
      return utils::Error();
    }
    return utils::Error("invalid value for flag '" + std::string(asWritten) + "': " + parsed.error().Text());
  };
  switch (option.kind) {
    case ValueKind::Text: option.value = std::string(text); return {};
    case ValueKind::Switch: return store(ParseSwitchValue(text));
    case ValueKind::Integer: return store(ParseInteger(text));
    case ValueKind::Duration: return store(utils::ParseDuration(text));
  }
  return {};
}

std::optional<std::string> ArgumentCursor::NextValue() {
  // The index moves only when the word is taken. An option-like word is left for the main loop, so
  // "--name --other" reports a missing argument for --name.
  if (index < args.size() && !LooksLikeOption(args[index])) return args[index++];
  return std::nullopt;
}

// --name, --name=value, --name value, --no-name.
utils::Error Parser::ParseLong(const std::string& arg, ArgumentCursor& cursor) {
  std::string_view body = std::string_view(arg).substr(2);
  size_t eq = body.find('=');
  std::string_view name = body.substr(0, eq);
  std::optional<std::string> attached;
  if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));
  Option* option = FindLong(name);
  bool negated = false;
  // The exact name is tried first, so an option really called "no-x" wins over negating "x". Only
  // switches can be negated; "--no-" before a valued option is reported as unknown.
  if (!option && name.starts_with("no-")) {
    option = FindLong(name.substr(3));
    negated = option && option->kind == ValueKind::Switch;
    if (!negated) option = nullptr;
  }
  std::string asWritten = "--" + std::string(name);
  if (!option) return utils::Error("unknown long flag '" + asWritten + "'");
  // Both spellings lead to the same Option, so "--x --no-x" is refused as a repeat too.
  if (option->given) return utils::Error("flag '" + option->name + "' cannot be repeated");
  option->given = true;
  if (option->kind == ValueKind::Switch && !attached) {
    option->value = !negated;
    return {};
  }
  // Only valued options get here without attached text. "--name=" has attached text, an empty one,
  // and so does not take the next word.
  if (!attached) attached = cursor.NextValue();
  if (!attached) return utils::Error("expected argument for flag '" + asWritten + "'");
  if (utils::Error error = Assign(*option, *attached, asWritten)) return error;
  // A negated switch with a value flips it: "--no-x=false" stores false first, then ends as true.
  if (negated) option->value = !std::get<bool>(option->value);
  return {};
}

// -n value, -nvalue, and runs of short switches ending in at most one
// valued option, which takes the rest of the word.
utils::Error Parser::ParseShorts(const std::string& arg, ArgumentCursor& cursor) {
  // With h and v switches and c valued, "-hvc5" sets h and v, then gives c the rest, "5". In
  // "-hvc" nothing is left, so c asks the cursor for the next word.
  for (size_t j = 1; j < arg.size(); ++j) {
    Option* option = FindShort(arg[j]);
    if (!option)
      return utils::Error("unknown short flag '-" + std::string(FirstCharacter(std::string_view(arg).substr(j))) + "'");
    if (option->given) return utils::Error("flag '" + option->name + "' cannot be repeated");
    option->given = true;
    if (option->kind == ValueKind::Switch) {
      option->value = true;
      continue;
    }
    std::string asWritten = std::string("-") + arg[j];
    std::optional<std::string> value = j + 1 < arg.size() ? arg.substr(j + 1) : cursor.NextValue();
    if (!value) return utils::Error("expected argument for flag '" + asWritten + "'");
    return Assign(*option, *value, asWritten);
  }
  return {};
}

ParseOutcome Parser::TryParse(const std::vector<std::string>& args) {
  // Clears what an earlier parse left, so repeated calls don't add up or report false repeats. The
  // values are assigned in place, which keeps the registered pointers valid.
  for (auto& o : options_) {
    o->value = o->initial;
    o->given = false;
  }
  // Completion works on half-typed command lines, so it never reports errors.
  if (std::find(args.begin(), args.end(), kCompletionBash) != args.end()) {
    std::vector<std::string> words;
    for (const std::string& a : args)
      if (a != kCompletionBash) words.push_back(a);
    return ParseOutcome{0, BashCompletions(View(), words), ""};
  }

  ArgumentCursor cursor{args};
  bool optionsEnded = false;
  while (cursor.index < args.size()) {
    // The index is already past `arg` when the word is parsed, so NextValue sees the word after
    // it.
    const std::string& arg = args[cursor.index++];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
      continue;
    }
    // An empty word, a lone "-" and whatever follows "--" end here, since none can be an option.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') return Error("unexpected argument '" + arg + "'");
    utils::Error error = arg[1] == '-' ? ParseLong(arg, cursor) : ParseShorts(arg, cursor);
    if (error) return Error(error.Text());
  }

  // Reached only when every word parsed, so a bad flag beside --help gives the error, not the
  // help. If several of these switches are set, the first in this order wins.
  if (*help_ || *helpLong_) return ParseOutcome{0, "", Usage()};
  if (*helpMan_) return ParseOutcome{0, ManPage(appName_, View()), ""};
  if (*scriptBash_) return ParseOutcome{0, BashCompletionScript(appName_), ""};
  if (*scriptZsh_) return ParseOutcome{0, ZshCompletionScript(appName_), ""};
  return ParseOutcome{};
}

std::string Parser::Usage() const { return UsageText(appName_, View()); }

std::vector<const Option*> Parser::View() const {
  std::vector<const Option*> options;
  for (const auto& o : options_) options.push_back(o.get());
  return options;
}

void Parser::Parse(const std::vector<std::string>& args) {
  ParseOutcome outcome = TryParse(args);
  if (!outcome.out.empty()) std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  if (!outcome.err.empty()) std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // std::exit does not unwind the stack, so destructors of the callers' local objects don't run.
  // Without an exit status, control returns to the program.
  if (outcome.exitCode) std::exit(*outcome.exitCode);
}

void Parser::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Parse(args);
}

}  // namespace cli
