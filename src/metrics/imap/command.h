#pragma once
// IMAP commands as they go on the wire: atoms, and strings quoted or sent as
// literals. Pure.

#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace metrics::imap {

// A command without its tag: a name ("LOGIN", "UID SEARCH") and arguments.
class Command {
 public:
  explicit Command(std::string name) : name_(std::move(name)) {}

  // Appended after a blank exactly as given: "SUBJECT", "1:*", "(\Deleted)".
  Command& Atom(std::string_view text);
  // Appended after a blank as an IMAP string: quoted ("\"" and "\\" escaped)
  // when it is 7-bit text without CR or LF, otherwise as a literal. A NUL
  // byte can be sent neither way: Wire refuses the command then.
  Command& String(std::string_view text);

  // What errors call the command: its name, never its arguments, which may
  // hold a password.
  const std::string& Name() const { return name_; }

  // The bytes to send after tagging the command with `tag`, in pieces: every
  // piece but the last ends in a synchronising literal's "{n}\r\n", after
  // which the server's "+" must be awaited; the last ends in CR LF. With
  // `literalPlus` (the server offers LITERAL+) literals are "{n+}" and the
  // whole command is one piece.
  utils::Result<std::vector<std::string>> Wire(std::string_view tag, bool literalPlus) const;

 private:
  struct Argument {
    std::string text;
    bool literal = false;
  };
  std::string name_;
  std::vector<Argument> arguments_;
};

}  // namespace metrics::imap
