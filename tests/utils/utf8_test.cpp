// UTF-8 checks, with the invalid byte placed on either side of the
// eight-byte ASCII steps.

#include "utils/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ValidUtf8, FindsTheBadByteWhereverItFalls) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string a8(8, 'a'), a16(16, 'a');
  const Case cases[] = {
      {"", true},
      {"abcdefg", true},
      {a8, true},
      {a16 + "z", true},
      {a8 + "\xc3\xa9" + a8 + "\xf0\x9f\x98\x80", true},  // é and an emoji after ASCII words
      {"\xff" + a16, false},
      {std::string(7, 'a') + "\xff" + a8, false},  // the last byte of the first word
      {a8 + "\xff" + a8, false},                   // the first byte of the second
      {a16 + "\xff", false},                       // alone after two words
      {a8 + "\xc3", false},                        // a sequence cut short at the end
      {a8 + "\xc0\xaf" + a8, false},               // overlong
      {a8 + "\xed\xa0\x80", false},                // a surrogate
      {a8 + "\xf4\x90\x80\x80", false},            // above U+10FFFF
      {a8 + "\xe2\x82" + a8, false},               // a continuation missing inside a word
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(utils::ValidUtf8(c.text), c.valid);
  }
}

}  // namespace
