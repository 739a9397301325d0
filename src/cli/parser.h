#pragma once
// A command-line parser without globals. Options are registered with a long
// name, an optional short name, a help text, a default and a typed value;
// registration hands back a pointer to the value, stable for the parser's
// life, which parsing fills in.
//
// Syntax: --name value, --name=value, -n value, -nvalue, clustered short
// switches (-hv), --no-name to turn a switch off, "--" ends the options.
// An option given twice is an error; there are no positional arguments.
//
// Built in: --help (usage on standard error, exit 0) and the hidden
// --help-long, --help-man, --completion-bash, --completion-script-bash and
// --completion-script-zsh. Not thread-safe: register and parse on one thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/option.h"
#include "utils/duration.h"
#include "utils/error.h"

namespace cli {

// What a parse asks of the program.
struct ParseOutcome {
  std::optional<int> exitCode;  // set: end with this status after writing
  std::string out;              // for standard output
  std::string err;              // for standard error

  bool Continue() const { return !exitCode; }
};

struct ArgumentCursor;

class Parser {
 public:
  // `program` is argv[0] or a name; the application name is its base name.
  explicit Parser(std::string_view program);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  const std::string& AppName() const { return appName_; }

  // Registration. `shortName` 0 means none. A default text the value's own
  // parser refuses, or a name already taken, is a programming error and throws.
  std::string* Text(std::string name, char shortName, std::string help, std::string defaultText = "");
  bool* Switch(std::string name, char shortName, std::string help);
  int64_t* Integer(std::string name, char shortName, std::string help, std::string defaultText = "0");
  utils::Duration* Duration(std::string name, char shortName, std::string help, std::string defaultText = "0s");

  // Gives an already registered option (such as "help") a short name.
  void SetShort(std::string_view name, char shortName);

  // Parses `args` (without the program name). Every value starts again from
  // its default. Writes nothing and never exits.
  ParseOutcome TryParse(const std::vector<std::string>& args);

  // TryParse, then writes the outcome's texts and ends the process when it
  // carries an exit status. A parse error is one line on standard error,
  // "<app>: error: <message>, try --help", and status 1.
  void Parse(const std::vector<std::string>& args);
  void Parse(int argc, char** argv);

  std::string Usage() const;

 private:
  Option& Add(std::string name, char shortName, std::string help, std::string defaultText, ValueKind kind);
  std::vector<const Option*> View() const;
  Option* FindLong(std::string_view name);
  Option* FindShort(char shortName);
  void CheckShortFree(char shortName) const;
  ParseOutcome Error(std::string_view message) const;
  // Each gives the message of what was wrong with the word, if anything.
  utils::Error ParseLong(const std::string& arg, ArgumentCursor& cursor);
  utils::Error ParseShorts(const std::string& arg, ArgumentCursor& cursor);
  utils::Error Assign(Option& option, std::string_view text, std::string_view asWritten);

  std::string appName_;
  std::vector<std::unique_ptr<Option>> options_;  // registration order
  bool* help_;
  bool* helpLong_;
  bool* helpMan_;
  bool* scriptBash_;
  bool* scriptZsh_;
};

}  // namespace cli
