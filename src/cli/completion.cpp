/*
 * Answers the shell's completion requests and produces the scripts that send them. The generated
 * bash function runs the program with the words typed so far, BashCompletions prints candidate
 * options, and compgen narrows them to those matching the current word. The zsh script wraps the
 * bash one.
 */
#include "cli/completion.h"

#include <fmt/format.h>

#include <cctype>

namespace cli {
namespace {

// Whether `word` is an option that takes a value and has none attached:
// "--name", or a run of short names that ends in a valued one ("-vc").
bool WaitsForValue(const std::vector<const Option*>& options, const std::string& word) {
  if (word.starts_with("--")) {
    for (const Option* o : options)
      if (o->TakesValue() && word == "--" + o->name) return true;
    return false;
  }
  if (word.size() < 2 || word[0] != '-') return false;
  for (size_t j = 1; j < word.size(); ++j) {
    const Option* found = nullptr;
    for (const Option* o : options)
      if (o->shortName == word[j]) found = o;
    if (!found) return false;
    // With c valued and v a switch, "-vc" ends at c and waits, while in "-cv" the "v" is already
    // c's value.
    if (found->TakesValue()) return j + 1 == word.size();
  }
  return false;
}

bool AlreadyGiven(const Option& o, const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    // The "=" belongs to the prefix test, so "--foobar=1" does not count as "--foo" given.
    if (w == "--" + o.name || w.starts_with("--" + o.name + "=") || w == "--no-" + o.name) return true;
    if (o.shortName && w.size() >= 2 && w[0] == '-' && w[1] == o.shortName) return true;
  }
  return false;
}

// Shell function names take letters, digits and underscores only.
std::string FunctionName(const std::string& appName) {
  std::string name = "_";
  for (char c : appName) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name + "_bash_autocomplete";
}

// A single-quoted shell word.
std::string ShellQuoted(const std::string& text) {
  std::string out = "'";
  // A quote inside closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string BashCompletions(const std::vector<const Option*>& options, const std::vector<std::string>& words) {
  if (words.size() >= 2 && WaitsForValue(options, words[words.size() - 2])) return "";
  // The last word is still being typed, so it must not hide its own option from the candidates. An
  // empty list has no last word to drop.
  std::vector<std::string> earlier(words.begin(), words.empty() ? words.end() : words.end() - 1);
  std::string out;
  for (const Option* o : options)
    if (!o->hidden && !AlreadyGiven(*o, earlier)) out += "--" + o->name + "\n";
  return out;
}

std::string BashCompletionScript(const std::string& appName) {
  // Doubled braces come out of fmt as single ones; only {0} and {1} are filled in.
  return fmt::format(R"(
{0}() {{
    local cur opts
    COMPREPLY=()
    cur="${{COMP_WORDS[COMP_CWORD]}}"
    opts=$( "${{COMP_WORDS[0]}}" --completion-bash "${{COMP_WORDS[@]:1:$COMP_CWORD}}" )
    COMPREPLY=( $(compgen -W "${{opts}}" -- "${{cur}}") )
    return 0
}}
complete -F {0} -o default {1}
)",
                     FunctionName(appName), ShellQuoted(appName));
}

std::string ZshCompletionScript(const std::string& appName) {
  return fmt::format("#compdef {}\n\nautoload -U compinit && compinit\nautoload -U bashcompinit && bashcompinit\n{}",
                     appName, BashCompletionScript(appName));
}

}  // namespace cli
