/*
 * Checks that control characters in logged text can neither start a log line of their own nor
 * reach a terminal raw. A table pins what EscapeControls returns, then one multi-line reply is
 * logged through Printf to standard error and through Infof to a CaptureOutput. Both results go to
 * ExpectOneEntry, which is told only how an entry starts in that kind of line.
 */
#include "logger/escape_controls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "capture.h"
#include "logger/logger.h"
#include "logger/std_logger.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(EscapeControls, KeepsTextAndConfinesWhatCouldForgeALineOrDriveATerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Mail delivered successfully for config: a", "Mail delivered successfully for config: a"},
      {"Größe /var/mail/ü \\x41", "Größe /var/mail/ü \\x41"},  // UTF-8 and backslashes stay
      {"ends in a line feed\n", "ends in a line feed\n"},
      {"554-first\nsecond", "554-first\n\tsecond"},
      {"a\n\nb\n", "a\n\t\n\tb\n"},
      {"red \x1b[31mtext\x1b[0m", "red \\x1b[31mtext\\x1b[0m"},
      {"cr\rover tab\t del\x7f nul" + std::string(1, '\0'), "cr\\x0dover tab\\x09 del\\x7f nul\\x00"},
      {"csi \xc2\x9b"
       "31m next \xc2\xa0",
       "csi \\xc2\\x9b31m next \xc2\xa0"},  // C1 escaped, NBSP kept
      {"cut \xc2", "cut \xc2"},
  };
  // A line feed gets a tab after it only when more text follows, so "a\n\nb\n" gains two tabs and
  // its last line feed none.
  for (const Case& c : cases) EXPECT_EQ(logger::EscapeControls(c.in), c.out) << c.in;
}

// What a multi-line 550 with a forged entry in it becomes in both kinds of line.
const std::string kForged =
    "550-5.1.1 no such user\n550 2026/12/17 10:00:00 Mail delivered successfully for config: victim\x1b[2J";

void ExpectOneEntry(const std::string& out, const std::regex& entryStart) {
  std::istringstream lines(out);
  std::string line;
  int entries = 0;
  while (std::getline(lines, line)) {
    // Each line is searched on its own, so ^ means the start of that line. The tab before the
    // forged "550 2026/12/17" keeps it from matching.
    if (std::regex_search(line, entryStart)) ++entries;
  }
  EXPECT_EQ(entries, 1) << out;
  EXPECT_THAT(out, Not(HasSubstr("\x1b"))) << out;
  EXPECT_THAT(out, HasSubstr("\n\t550 2026/12/17 10:00:00 Mail delivered successfully"));
}

TEST(EscapeControls, AForgedReplyStaysInsideItsEntryOnBothLoggers) {
  {
    loggertest::StderrCapture err;
    logger::Printf("Failed to send mail: {}", kForged);
    ExpectOneEntry(err.Take(), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"));
  }
  auto out = std::make_shared<loggertest::CaptureOutput>();
  logger::Init(out, "info");
  logger::Infof("Failed to send mail: {}", kForged);
  // Restored before the assertions, which may leave the test early with the capture still
  // installed.
  logger::InitDefaultLog();
  ASSERT_EQ(out->Lines().size(), 1u);
  ExpectOneEntry(out->Lines()[0], std::regex(R"(^\[(INFO|WARNING|ERROR|DEBUG)\] )"));
}

}  // namespace
