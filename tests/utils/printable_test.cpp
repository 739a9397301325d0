/*
 * Checks how utils::Printable renders text with control bytes, backslashes and non-ASCII bytes in
 * its two styles, and where it cuts long text. Every row goes through the same single call.
 */
#include "utils/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using utils::Unprintable;

TEST(Printable, EscapesOrMasksAndCutsAsAsked) {
  constexpr std::size_t kAll = std::string_view::npos;
  const struct {
    std::string text;
    std::size_t shown;
    // HexEscaped also escapes the backslash and bytes from 0x80 up, so "\\" becomes "\\x5c".
    // ControlsAsQuestionMarks leaves both alone, which keeps UTF-8 names readable.
    Unprintable how;
    // The dots come on top of the limit and only after a real cut: 81 bytes shown at 80 print as
    // 83 characters, exactly 80 print unchanged.
    std::string printed;
  } cases[] = {
      {"250 ok", kAll, Unprintable::HexEscaped, "250 ok"},
      {"a\r\nb\\c\x7f", kAll, Unprintable::HexEscaped, "a\\x0d\\x0ab\\x5cc\\x7f"},
      {"\x01\xff", 80, Unprintable::HexEscaped, "\\x01\\xff"},
      {"p\xc3\xa4ss", kAll, Unprintable::HexEscaped, "p\\xc3\\xa4ss"},
      {std::string(81, 'a'), 80, Unprintable::HexEscaped, std::string(80, 'a') + "..."},
      {std::string(80, 'a'), 80, Unprintable::HexEscaped, std::string(80, 'a')},
      // The cut counts bytes of the text, not of what they become.
      {"\n\n\n", 2, Unprintable::HexEscaped, "\\x0a\\x0a..."},
      {"a\r\nb\\c\x7f", kAll, Unprintable::ControlsAsQuestionMarks, "a??b\\c?"},
      {"j\xc3\xb6rg@example.org", kAll, Unprintable::ControlsAsQuestionMarks, "j\xc3\xb6rg@example.org"},
      {std::string(300, 'a'), kAll, Unprintable::ControlsAsQuestionMarks, std::string(300, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    EXPECT_EQ(utils::Printable(c.text, c.shown, c.how), c.printed);
  }
}

}  // namespace
