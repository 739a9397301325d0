#pragma once
// Text from the other side (a server's reply, a client's address) on its way
// into an error message or a log line: kept on one line and readable,
// whatever bytes it holds. Pure.

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// How a byte that cannot be shown as it is comes out.
enum class Unprintable {
  // "\x0d" for every byte outside printable ASCII, and for "\" itself, so the
  // text reads back without doubt. For server text in error messages.
  HexEscaped,
  // "?" for control bytes (below 0x20, and DEL); every other byte stays as it
  // is, UTF-8 and "\" included. For addresses in the mail sink's log.
  ControlsAsQuestionMarks,
};

// `text` made printable; beyond `shown` bytes it is cut, and "..." says so.
std::string Printable(std::string_view text, std::size_t shown = std::string_view::npos,
                      Unprintable how = Unprintable::HexEscaped);

}  // namespace utils
