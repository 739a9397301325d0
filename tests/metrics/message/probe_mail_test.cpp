/*
 * Checks how the values of X-Probe-Token and X-Config-Name are taken from a mail's header block. A
 * table of whole messages goes through parseProbeMail, and ProbeMailReader then gets one message
 * in pieces of each possible size, with Finish called once the feeding has stopped.
 */
#include "metrics/message/probe_mail.h"

#include <gtest/gtest.h>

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
      {"first occurrence wins", "X-Probe-Token: t1\nx-probe-token: t2\nX-Config-Name: a\nX-Config-Name: b\n\n", "t1",
       "a"},
      {"folded with one blank", "X-Config-Name: mail\r\n   server \t\r\n\tone\r\nX-Probe-Token: t\r\n\r\n", "t",
       "mail server one"},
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
    metrics::message::ProbeMailFields got = metrics::message::parseProbeMail(c.content);
    // An absent field and an unreadable header block look the same here: both give an empty
    // string. In the row "line without colon" the token t1 and the name a stand before the bad
    // line and are still discarded.
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.configName, c.name);
  }
}

// However the message is cut into reads, the fields come out the same.
TEST(ProbeMailReader, SameFieldsHoweverTheBytesAreSplit) {
  const std::string message =
      "Received: from a\r\n\tby b\r\nX-Config-Name: mail\r\n one\r\nX-Probe-Token: t1\r\n\r\nbody: x\r\n";
  // Steps run from single bytes to the whole message in one piece, so cuts also fall inside the
  // fold of "mail\r\n one", which must still join to "mail one". Each step needs a fresh reader,
  // since a reader carries its state from one Feed to the next.
  for (size_t step = 1; step <= message.size(); ++step) {
    SCOPED_TRACE(step);
    metrics::message::ProbeMailReader reader;
    for (size_t at = 0; at < message.size() && reader.Feed(std::string_view(message).substr(at, step)); at += step) {
    }
    metrics::message::ProbeMailFields got = reader.Finish();
    EXPECT_EQ(got.token, "t1");
    EXPECT_EQ(got.configName, "mail one");
  }
}

}  // namespace
