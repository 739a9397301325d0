/*
 * Pins down how ReplyReader cuts a byte stream into SMTP replies: Append() adds bytes, and Next()
 * yields a reply, nothing yet, or an error. A hyphen after the code continues a reply, and a line
 * without one ends it. The tests cover accepted line forms, splits of the stream, bytes left over
 * after a reply, and refusals, including the size cap given to the constructor.
 */
#include "metrics/smtp/reply.h"

#include <gtest/gtest.h>

using metrics::smtp::Reply;
using metrics::smtp::ReplyReader;

namespace {

// Unwraps both layers of Next(), the error and the missing reply. Either one records a failure and
// gives back a default Reply, so the caller's table runs on.
Reply parseOne(std::string_view bytes) {
  ReplyReader reader;
  reader.Append(bytes);
  auto r = reader.Next();
  EXPECT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r && r->has_value());
  return r.value_or(std::nullopt).value_or(Reply{});
}

}  // namespace

TEST(SmtpReply, CutsSingleAndMultiLineReplies) {
  struct Case {
    const char* bytes;
    int code;
    std::vector<std::string> lines;
    const char* error;  // "%03d %s"
  } cases[] = {
      {"220 mx.example ESMTP\r\n", 220, {"mx.example ESMTP"}, "220 mx.example ESMTP"},
      {"250-mx\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n", 250, {"mx", "8BITMIME", "SMTPUTF8"}, "250 mx\n8BITMIME\nSMTPUTF8"},
      {"354\r\n", 354, {""}, "354 "},
      {"250 \r\n", 250, {""}, "250 "},
      {"550 bare line feed\n", 550, {"bare line feed"}, "550 bare line feed"},
      {"554-first\n554 second\r\n", 554, {"first", "second"}, "554 first\nsecond"},
      {"250 a-b c\r\n", 250, {"a-b c"}, "250 a-b c"},
      {"101 lowest code\r\n", 101, {"lowest code"}, "101 lowest code"},
  };
  // A bare LF ends a line as CRLF does, and a code without text gives one empty line rather than
  // none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Reply r = parseOne(c.bytes);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.lines, c.lines);
    EXPECT_EQ(metrics::smtp::ReplyError(r).Text(), c.error);
  }
}

TEST(SmtpReply, SameRepliesHoweverTheBytesAreSplit) {
  const std::string stream = "250-mx.example\r\n250-SIZE 1000\r\n250 STARTTLS\r\n220 ready\r\n";
  // Step 1 feeds single bytes; the last step feeds both replies in one Append(), which is why
  // Next() is called until it has nothing more.
  for (std::size_t step = 1; step <= stream.size(); ++step) {
    SCOPED_TRACE(step);
    ReplyReader reader;
    std::vector<Reply> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      reader.Append(std::string_view(stream).substr(at, step));
      for (;;) {
        auto r = reader.Next();
        ASSERT_TRUE(r) << r.error().Text();
        if (!*r) break;
        got.push_back(**r);
      }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, 250);
    EXPECT_EQ(got[0].lines, (std::vector<std::string>{"mx.example", "SIZE 1000", "STARTTLS"}));
    EXPECT_EQ(got[1].code, 220);
    EXPECT_EQ(got[1].lines, std::vector<std::string>{"ready"});
    EXPECT_FALSE(reader.HasPendingBytes());
  }
}

TEST(SmtpReply, KeepsBytesBeyondTheReply) {
  ReplyReader reader;
  // The tail has no line end, so it shows as pending bytes while the second Next() reports neither
  // a reply nor an error.
  reader.Append("220 go ahead\r\n250 injected");
  auto first = reader.Next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_TRUE(reader.HasPendingBytes());
  auto second = reader.Next();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_FALSE(second->has_value());
}

TEST(SmtpReply, RefusesMalformedAndOversizedReplies) {
  struct Case {
    std::string bytes;
    std::size_t max;
    const char* error;
  } cases[] = {
      {"hello\r\n", 64, "smtp: malformed reply line: hello"},
      {"25\r\n", 64, "smtp: malformed reply line: 25"},
      {"250x ok\r\n", 64, "smtp: malformed reply line: 250x ok"},
      {"2a0 ok\r\n", 64, "smtp: malformed reply line: 2a0 ok"},
      {"099 too low\r\n", 64, "smtp: malformed reply line: 099 too low"},
      {"\x01\xff\r\n", 64, "smtp: malformed reply line: \\x01\\xff"},
      {"250-a\r\n251 b\r\n", 64, "smtp: reply line with code 251 inside a reply with code 250"},
      {"250 " + std::string(20, 'x') + "\r\n", 16, "smtp: reply longer than 16 bytes"},
      {"250-" + std::string(20, 'x'), 16, "smtp: reply longer than 16 bytes"},
      {"250-abc\r\n250-def\r\n250 ghi\r\n", 16, "smtp: reply longer than 16 bytes"},
  };
  // The cap counts the reply as a whole, line ends included: lines of 9 bytes each fit into 16,
  // but two of them make 18. It holds for an unfinished line too, as the 24 bytes without a line
  // end show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ReplyReader reader(c.max);
    reader.Append(c.bytes);
    auto r = reader.Next();
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(SmtpReply, ReplyWithinTheCapPasses) {
  ReplyReader reader(16);
  reader.Append("250 0123456789\r\n");  // exactly 16 bytes
  auto r = reader.Next();
  EXPECT_TRUE(r && r->has_value()) << r.error().Text();
}
