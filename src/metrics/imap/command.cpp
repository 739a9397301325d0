/*
 * Builds the bytes of a command from a name and a chain of arguments. Atom and String decide at
 * once how each argument is written, quoted text being stored ready to send, and Wire later joins
 * them behind the tag, cutting after each literal's header where the sender has to wait.
 */
#include "metrics/imap/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

namespace metrics::imap {
namespace {

// RFC 3501: a quoted string holds 7-bit characters other than NUL, CR and LF.
bool quotable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b != 0 && b < 0x80 && b != '\r' && b != '\n';
  });
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Unescaped, a quote would end the string early: a"b is sent as "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

Command& Command::Atom(std::string_view text) {
  arguments_.push_back({std::string(text), false});
  return *this;
}

Command& Command::String(std::string_view text) {
  if (quotable(text))
    arguments_.push_back({quote(text), false});
  else
    arguments_.push_back({std::string(text), true});
  return *this;
}

utils::Result<std::vector<std::string>> Command::Wire(std::string_view tag, bool literalPlus) const {
  std::vector<std::string> pieces(1, fmt::format("{} {}", tag, name_));
  for (const Argument& arg : arguments_) {
    pieces.back().push_back(' ');
    if (!arg.literal) {
      pieces.back() += arg.text;
      continue;
    }
    if (arg.text.find('\0') != std::string::npos)
      return utils::Error(fmt::format("imap: an argument of {} holds a NUL byte, which IMAP cannot send", name_));
    // The count is in bytes, not characters: a UTF-8 "é" is announced as {2}, or {2+} with
    // literalPlus.
    pieces.back() += fmt::format("{{{}{}}}\r\n", arg.text.size(), literalPlus ? "+" : "");
    if (literalPlus)
      pieces.back() += arg.text;
    else
      pieces.push_back(arg.text);
  }
  pieces.back() += "\r\n";
  return pieces;
}

}  // namespace metrics::imap
