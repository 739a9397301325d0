/*
 * Builds the copy in one pass, judging each byte alone, so a cut may split a UTF-8 character.
 */
#include "utils/printable.h"

namespace utils {

std::string Printable(std::string_view text, std::size_t shown, Unprintable how) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  // Unsigned keeps the kHex indexes below in range: 0xe9 gives 14 and 9, written as \xe9.
  for (unsigned char c : text.substr(0, shown)) {
    const bool control = c < 0x20 || c == 0x7f;
    if (how == Unprintable::ControlsAsQuestionMarks) {
      out.push_back(control ? '?' : static_cast<char>(c));
    } else if (!control && c < 0x80 && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  if (text.size() > shown) out += "...";
  return out;
}

}  // namespace utils
