/*
 * Feeds client lines straight into a session, with no socket, and compares its replies, its wish
 * to close and what reaches the delivery callback. The session keeps the dialogue's state, so
 * successive Run calls on one Fixture carry on the same conversation; several tests use this to
 * split the setup from the one line they judge. Lines go in without their line ends, while replies
 * come back with CRLF.
 */
#include "mailsink/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mailsink {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A session whose deliveries are recorded (or refused, when `failDelivery`).
struct Fixture {
  explicit Fixture(Limits limits = {}, bool failDelivery = false)
      : session(limits, "sink.test", [this, failDelivery](const Envelope& e, const std::string& content) {
          if (failDelivery) return utils::Result<std::string>(utils::Error("disk full"));
          envelopes.push_back(e);
          messages.push_back(content);
          return utils::Result<std::string>("new/1");
        }) {}

  // Feeds the lines; returns every reply, in order, as one string.
  std::string Run(const std::vector<std::string>& lines) {
    std::string replies;
    for (const std::string& line : lines) {
      const Answer a = session.OnLine(line);
      replies += a.reply;
      // Stays set once an answer has asked to close, also across later Run calls. Lines after such
      // an answer are still fed.
      closed = closed || a.close;
    }
    return replies;
  }

  std::vector<Envelope> envelopes;
  std::vector<std::string> messages;
  bool closed = false;
  // Declared last, so it is built after and destroyed before the vectors that its callback writes
  // to.
  Session session;
};

TEST(Session, DeliversAMessageWithDotsUnstuffed) {
  Fixture f;
  EXPECT_EQ(f.session.Greeting(), "220 sink.test ESMTP pellor-mailsink ready\r\n");
  const std::string replies =
      f.Run({"EHLO client.test", "MAIL FROM:<probe@a.test> BODY=8BITMIME SMTPUTF8", "RCPT TO:<x@b.test>",
             "RCPT TO:<y@b.test>", "DATA", "Subject: hi", "", "..leading dot", ".", "QUIT"});
  EXPECT_EQ(replies,
            "250-sink.test greets client.test\r\n250-PIPELINING\r\n250-SIZE 1048576\r\n250-8BITMIME\r\n"
            "250-SMTPUTF8\r\n250-ENHANCEDSTATUSCODES\r\n250 AUTH PLAIN\r\n"
            "250 2.1.0 sender ok\r\n250 2.1.5 recipient ok\r\n250 2.1.5 recipient ok\r\n"
            "354 end data with <CR><LF>.<CR><LF>\r\n250 2.0.0 delivered as new/1\r\n221 2.0.0 sink.test closing\r\n");
  EXPECT_TRUE(f.closed);
  ASSERT_EQ(f.messages.size(), 1u);
  // The doubled dot loses one dot, the lone dot ends the data and is not stored, and the sender
  // becomes a Return-Path line on top. Stored lines end in a bare LF.
  EXPECT_EQ(f.messages[0], "Return-Path: <probe@a.test>\nSubject: hi\n\n.leading dot\n");
  EXPECT_EQ(f.envelopes[0].recipients, (std::vector<std::string>{"x@b.test", "y@b.test"}));
}

TEST(Session, RefusesCommandsOutOfOrderOrMalformed) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // The space after the code matters: a multi-line reply would start with "250-" and not match.
    const char* lastReply;
  };
  const Case cases[] = {
      {"MAIL before hello", {"MAIL FROM:<a@b>"}, "503 "},
      {"RCPT before MAIL", {"HELO c", "RCPT TO:<a@b>"}, "503 "},
      {"DATA without recipient", {"HELO c", "MAIL FROM:<a@b>", "DATA"}, "503 "},
      {"second MAIL", {"HELO c", "MAIL FROM:<a@b>", "MAIL FROM:<a@b>"}, "503 "},
      {"MAIL without brackets", {"HELO c", "MAIL FROM:a@b"}, "501 "},
      {"RCPT with empty path", {"HELO c", "MAIL FROM:<>", "RCPT TO:<>"}, "501 "},
      {"EHLO without domain", {"EHLO"}, "501 "},
      {"unknown verb", {"HELO c", "XYZZY"}, "500 "},
      {"STARTTLS not offered", {"EHLO c", "STARTTLS"}, "502 "},
      {"SIZE above the limit", {"EHLO c", "MAIL FROM:<a@b> SIZE=99999999"}, "552 "},
      {"RSET ends the transaction", {"HELO c", "MAIL FROM:<a@b>", "RSET", "RCPT TO:<x@y>"}, "503 "},
      {"AUTH without credentials", {"EHLO c", "AUTH PLAIN"}, "504 "},
      {"AUTH PLAIN accepted unchecked", {"EHLO c", "AUTH PLAIN AHVzZXIAcGFzcw=="}, "235 "},
      {"lower-case verbs", {"ehlo c", "mail from:<a@b>"}, "250 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Everything but the last line is setup, whose replies go unchecked. `lines` must hold at
    // least one entry; with exactly one, as in "EHLO without domain", the setup is empty.
    std::vector<std::string> head(c.lines.begin(), c.lines.end() - 1);
    f.Run(head);
    EXPECT_THAT(f.Run({c.lines.back()}), StartsWith(c.lastReply));
    EXPECT_FALSE(f.closed);
  }
}

TEST(Session, ClosesAfterTooManyErrors) {
  Limits limits;
  limits.maxErrors = 3;
  Fixture f(limits);
  // With a limit of 3, two bad commands leave the session open and the third is answered with the
  // 421 and the close.
  f.Run({"BAD", "BAD"});
  EXPECT_FALSE(f.closed);
  EXPECT_THAT(f.Run({"BAD"}), HasSubstr("421 4.7.0 too many errors"));
  EXPECT_TRUE(f.closed);
}

TEST(Session, RefusesOversizedMessagesAndStaysUsable) {
  Limits limits;
  // Three lines of 7 characters make 21 bytes even without line ends, just over 20, while each
  // stays within the 8 allowed per line.
  limits.maxMessageBytes = 20;
  // OnLine does not measure lines against this limit, or the longer MAIL and RCPT commands below
  // would fail. The caller reports a long line through OnOverlongLine.
  limits.maxLineBytes = 8;
  struct Case {
    const char* name;
    std::vector<std::string> body;
    bool overlongLine;
    const char* reply;
  };
  const Case cases[] = {
      {"message too big", {"0123456", "0123456", "0123456"}, false, "552 5.3.4 message larger than 20 bytes\r\n"},
      {"line too long", {"ok"}, true, "500 5.5.2 message has a line longer than 8 bytes\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(limits);
    f.Run({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<x@y>", "DATA"});
    f.Run(c.body);
    if (c.overlongLine) f.session.OnOverlongLine();
    // A refusal for size or line length is given in reply to the ending dot, not in the middle of
    // the data.
    EXPECT_EQ(f.Run({"."}), c.reply);
    EXPECT_TRUE(f.messages.empty());
    // The next transaction goes through.
    EXPECT_THAT(f.Run({"MAIL FROM:<a@b>", "RCPT TO:<x@y>", "DATA", "small", "."}), HasSubstr("250 2.0.0 delivered"));
    EXPECT_EQ(f.messages.size(), 1u);
  }
}

TEST(Session, OverlongCommandLineIsRefusedNotFatal) {
  Fixture f;
  // Outside the data the refusal comes at once, and the number in it is the default line limit.
  EXPECT_EQ(f.session.OnOverlongLine().reply, "500 5.5.2 line longer than 4096 bytes\r\n");
  EXPECT_THAT(f.Run({"NOOP"}), StartsWith("250 "));
}

TEST(Session, FailedDeliveryIsATemporaryError) {
  Fixture f({}, /*failDelivery=*/true);
  // The callback's error text is passed on to the client behind a 4xx code, which tells it that it
  // may try again.
  EXPECT_THAT(f.Run({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<x@y>", "DATA", "body", "."}),
              HasSubstr("451 4.3.0 delivery failed: disk full\r\n"));
  EXPECT_FALSE(f.closed);
}

TEST(Session, CapsRecipients) {
  Limits limits;
  limits.maxRecipients = 2;
  Fixture f(limits);
  f.Run({"HELO c", "MAIL FROM:<a@b>", "RCPT TO:<1@y>", "RCPT TO:<2@y>"});
  EXPECT_THAT(f.Run({"RCPT TO:<3@y>"}), StartsWith("452 "));
}

}  // namespace
}  // namespace mailsink
