#include "metrics/maildir/probe_mail.h"

#include <gtest/gtest.h>

#include "metrics/maildir/header_block.h"
#include "support/process.h"

namespace {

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

TEST(ReadHeaderBlock, StopsAtTheEmptyLineOrTheCap) {
  testsupport::TempDir dir;
  const std::string head = "X-Probe-Token: t\r\nX-Config-Name: a\r\n\r\n";
  struct Case {
    const char* what;
    std::string content;
    size_t cap;
    std::string want;
  } cases[] = {
      {"header and big body", head + std::string(200000, 'b'), metrics::maildir::kHeaderBlockCap, head},
      {"LF empty line", "A: 1\n\nbody", 1024, "A: 1\n\n"},
      {"no empty line", "A: 1\nB: 2", 1024, "A: 1\nB: 2"},
      {"starts with the empty line", "\r\nbody", 1024, "\r\n"},
      {"empty file", "", 1024, ""},
      {"cut at the cap keeps whole lines", "A: 1\nB: 22222222\n\n", 12, "A: 1\n"},
      {"empty line across reads", std::string(4095, 'h') + "\n\nbody", 1 << 20, std::string(4095, 'h') + "\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("m", c.content);
    EXPECT_EQ(metrics::maildir::ReadHeaderBlock(dir.File("m"), c.cap), c.want);
  }
  EXPECT_EQ(metrics::maildir::ReadHeaderBlock(dir.path()), std::nullopt);  // a directory
  EXPECT_EQ(metrics::maildir::ReadHeaderBlock(dir.File("absent")), std::nullopt);
}

}  // namespace
