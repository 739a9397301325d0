// The header readers of message/ fed from Maildir files: only the header
// block is read, however large the body, and anything that is no regular file
// gives nothing.
#include "metrics/maildir/header_block.h"

#include <gtest/gtest.h>

#include "metrics/message/arrival_facts_print.h"
#include "support/process.h"

namespace {

using metrics::message::ArrivalFacts;

TEST(ReadProbeMail, FindsTheFieldsHoweverLongTheHeaderBlockIs) {
  testsupport::TempDir dir;
  std::string fields;
  for (int i = 0; fields.size() < 100 * 1024; ++i)
    fields += "X-Filler-" + std::to_string(i) + ": " + std::string(70, 'f') + "\r\n";
  struct Case {
    const char* what;
    std::string content;
    const char* token;
    const char* name;
  } cases[] = {
      {"after 100 KiB of fields", fields + "X-Probe-Token: t\r\nX-Config-Name: a\r\n\r\nbody", "t", "a"},
      {"a huge body is not read", "X-Probe-Token: t\n\n" + std::string(1 << 20, 'b'), "t", ""},
      // A field longer than the bound is cut; the fields after it still count.
      {"an overlong field is cut",
       "X-Long: " + std::string(2 * metrics::message::kMaxHeaderFieldBytes, 'v') + "\nX-Probe-Token: t\n\n", "t", ""},
      {"an overlong name ends the block",
       std::string(metrics::message::kMaxHeaderFieldBytes + 1, 'n') + ": x\nX-Probe-Token: t\n\n", "", ""},
      {"zeros are no header block", std::string(1 << 20, '\0'), "", ""},
      {"empty file", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("m", c.content);
    std::optional<metrics::message::ProbeMailFields> got = metrics::maildir::ReadProbeMail(dir.File("m"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->token, c.token);
    EXPECT_EQ(got->configName, c.name);
  }
  EXPECT_EQ(metrics::maildir::ReadProbeMail(dir.path()), std::nullopt);  // a directory
  EXPECT_EQ(metrics::maildir::ReadProbeMail(dir.File("absent")), std::nullopt);
}

// A delivered probe's header block, then a body that must not be read.
const std::string kDelivered =
    "Return-Path: <probe@example.org>\r\n"
    "Received: from mx.example.net by mail.example.net with LMTP; Mon, 1 Jan 2024 10:00:02 +0000\r\n"
    "Received: from out.example.org (out.example.org [192.0.2.1])\r\n"
    "\tby mx.example.net with ESMTPS id 4Ab; Mon, 1 Jan 2024 10:00:01 +0000\r\n"
    "Authentication-Results: mx.example.net; spf=pass; dkim=pass; dmarc=pass\r\n"
    "From: probe@example.org\r\n"
    "Subject: Mail Probe x\r\n"
    "\r\n"
    "Authentication-Results: mx.example.net; spf=fail smtp.mailfrom=example.org\r\n";

TEST(ReadArrivalFacts, ReadsTheFilesHeaderBlock) {
  testsupport::TempDir dir;
  const std::string kId = "mx.example.net";
  dir.Write("m", kDelivered + std::string(1 << 20, 'b'));
  const ArrivalFacts allPass{.hops = 2, .auth = {{"spf", "pass"}, {"dkim", "pass"}, {"dmarc", "pass"}}};
  EXPECT_EQ(metrics::maildir::ReadArrivalFacts(dir.File("m"), kId), allPass);
  EXPECT_EQ(metrics::maildir::ReadArrivalFacts(dir.path(), kId), std::nullopt);  // a directory
  EXPECT_EQ(metrics::maildir::ReadArrivalFacts(dir.File("absent"), kId), std::nullopt);
}

}  // namespace
