/*
 * Feeds a LineSplitter chunks as a socket might deliver them and compares the lines that Next
 * returns. Lines end in LF with an optional CR before it, and one longer than the bound comes back
 * as a single overlong marker.
 */
#include "mailsink/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mailsink {
namespace {

// "!" stands for an overlong-line marker in the expected output.
std::vector<std::string> split(const std::vector<std::string>& chunks, std::size_t max) {
  LineSplitter splitter(max);
  std::vector<std::string> out;
  for (const std::string& chunk : chunks) {
    // Next is drained after every chunk, so an unfinished line has to survive inside the splitter
    // until a later Feed completes it.
    splitter.Feed(chunk);
    while (std::optional<Line> line = splitter.Next()) out.push_back(line->overlong ? "!" : line->text);
  }
  return out;
}

TEST(LineSplitter, CutsLinesAndBoundsThem) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"CR LF and bare LF", {"EHLO a\r\nNOOP\nQUIT\r\n"}, {"EHLO a", "NOOP", "QUIT"}},
      {"line split across reads", {"EH", "LO a\r", "\n"}, {"EHLO a"}},
      {"empty line", {"\r\n\n"}, {"", ""}},
      {"no line end yet", {"NOOP"}, {}},
      {"exactly the bound", {"123456\r\n"}, {"123456"}},
      {"one byte over", {"1234567\r\nNOOP\r\n"}, {"!", "NOOP"}},
      {"overlong over many reads, then normal", {"1234567", "89abcdef", "ghij\r\nQUIT\r\n"}, {"!", "QUIT"}},
      {"CR kept out of the count", {"123456\r", "\n"}, {"123456"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bound of 6 counts text without its line end: "123456\r\n" passes, while "1234567\r\n"
    // gives the marker.
    EXPECT_EQ(split(c.chunks, 6), c.lines);
  }
}

TEST(LineSplitter, NeverHoldsMoreThanTheBoundOfAnEndlessLine) {
  LineSplitter splitter(10);
  // About 4 MB arrive without a line end, and Next has to stay empty throughout. The line end then
  // yields one overlong line, and NOOP behind it is read normally.
  for (int i = 0; i < 1000; ++i) {
    splitter.Feed(std::string(4096, 'x'));
    EXPECT_FALSE(splitter.Next());
  }
  splitter.Feed("\r\nNOOP\r\n");
  std::optional<Line> first = splitter.Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->overlong);
  std::optional<Line> second = splitter.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "NOOP");
}

}  // namespace
}  // namespace mailsink
