/*
 * Checks which two header values are taken from a message, given as a whole string, as pieces fed
 * to a reader, or as a file. The three ways should agree: folded lines are joined, the body is
 * ignored, and a malformed block yields empty values. Only the file reader can also return
 * nullopt, for a path it can't read as a file.
 */
#include "metrics/maildir/probe_mail.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

// A folded value is joined with one blank per fold and trimmed, so "mail", "   server \t" and
// "\tone" become "mail server one". A malformed line also discards values found before it: in the
// case without a colon both fields come first, yet both results are empty.
TEST(ParseProbeMail, ReadsTheTwoFields) {
  struct Case {
    const char* what;
    std::string content;
    const char* token;
    const char* name;
  } cases[] = {
      {"plain", "X-Probe-Token: t1\r\nX-Config-Name: a\r\n\r\nbody", "t1", "a"},
      {"LF line ends", "X-Probe-Token: t1\nX-Config-Name: a\n\nbody", "t1", "a"},
      {"any letter case", "x-probe-token: t1\nX-CONFIG-name: a\n\n", "t1", "a"},
      {"first occurrence wins", "X-Probe-Token: t1\nx-probe-token: t2\nX-Config-Name: a\nX-Config-Name: b\n\n", "t1", "a"},
      {"folded with one blank", "X-Config-Name: mail\r\n   server \t\r\n\tone\r\nX-Probe-Token: t\r\n\r\n", "t", "mail server one"},
      {"blanks and tabs trimmed", "X-Probe-Token: \t t1 \t\nX-Config-Name:a\n\n", "t1", "a"},
      {"value keeps later colons", "X-Probe-Token: a:b:c\n\n", "a:b:c", ""},
      {"encoded words not decoded", "X-Probe-Token: t\nX-Config-Name: =?utf-8?q?a?=\n\n", "t", "=?utf-8?q?a?="},
      {"fields only in the header", "Subject: s\n\nX-Probe-Token: t1\nX-Config-Name: a\n", "", ""},
      {"no empty line", "Subject: s\nX-Probe-Token: t1", "t1", ""},
      {"empty header block", "\nX-Probe-Token: t1\n", "", ""},
      {"no config name", "X-Probe-Token: t1\n\n", "t1", ""},
      {"similar names do not count", "X-Probe-Tokens: t1\nX-Probe-Token-: t2\nX-Config-Name : a\n\n", "", ""},
      // The header block is unreadable: both values empty.
      {"empty content", "", "", ""},
      {"first line folded", " X-Probe-Token: t1\n\n", "", ""},
      {"first line starts with a tab", "\tX-Probe-Token: t1\n\n", "", ""},
      {"line without colon", "X-Probe-Token: t1\nX-Config-Name: a\nno colon here\n\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    metrics::maildir::ProbeMailFields got = metrics::maildir::parseProbeMail(c.content);
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.configName, c.name);
  }
}

// However the message is cut into reads, the fields come out the same.
TEST(ProbeMailReader, SameFieldsHoweverTheBytesAreSplit) {
  const std::string message =
      "Received: from a\r\n\tby b\r\nX-Config-Name: mail\r\n one\r\nX-Probe-Token: t1\r\n\r\nbody: x\r\n";
  // Step 1 parts every CR from its LF and every fold from the line it continues; the last step
  // feeds the message in one piece.
  for (size_t step = 1; step <= message.size(); ++step) {
    SCOPED_TRACE(step);
    metrics::maildir::ProbeMailReader reader;
    // Feed returning false ends the loop early; substr shortens the last piece when step does not
    // divide the size.
    for (size_t at = 0; at < message.size() && reader.Feed(std::string_view(message).substr(at, step)); at += step) {
    }
    metrics::maildir::ProbeMailFields got = reader.Finish();
    EXPECT_EQ(got.token, "t1");
    EXPECT_EQ(got.configName, "mail one");
  }
}

TEST(ReadProbeMail, FindsTheFieldsHoweverLongTheHeaderBlockIs) {
  testsupport::TempDir dir;
  std::string fields;
  // Lines of 84 to 87 bytes, about 1190 of them, so the block is long while each single field
  // stays short.
  for (int i = 0; fields.size() < 100 * 1024; ++i) fields += "X-Filler-" + std::to_string(i) + ": " + std::string(70, 'f') + "\r\n";
  struct Case {
    const char* what;
    std::string content;
    const char* token;
    const char* name;
  } cases[] = {
      {"after 100 KiB of fields", fields + "X-Probe-Token: t\r\nX-Config-Name: a\r\n\r\nbody", "t", "a"},
      {"a huge body is not read", "X-Probe-Token: t\n\n" + std::string(1 << 20, 'b'), "t", ""},
      // A field longer than the bound is cut; the fields after it still count.
      {"an overlong field is cut", "X-Long: " + std::string(2 * metrics::maildir::kMaxHeaderFieldBytes, 'v') +
                                       "\nX-Probe-Token: t\n\n", "t", ""},
      {"an overlong name ends the block", std::string(metrics::maildir::kMaxHeaderFieldBytes + 1, 'n') +
                                              ": x\nX-Probe-Token: t\n\n", "", ""},
      {"zeros are no header block", std::string(1 << 20, '\0'), "", ""},
      {"empty file", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("m", c.content);
    std::optional<metrics::maildir::ProbeMailFields> got = metrics::maildir::ReadProbeMail(dir.File("m"));
    // A regular file gives a value even when its header block is empty or malformed; nullopt is
    // kept for paths like the two after the loop. The assertion also guards the dereferences
    // below.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->token, c.token);
    EXPECT_EQ(got->configName, c.name);
  }
  EXPECT_EQ(metrics::maildir::ReadProbeMail(dir.path()), std::nullopt);  // a directory
  EXPECT_EQ(metrics::maildir::ReadProbeMail(dir.File("absent")), std::nullopt);
}

}  // namespace
