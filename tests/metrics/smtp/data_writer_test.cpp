/*
 * Runs a table of message texts through DataWriter and compares the bytes of Write() plus Close()
 * with the SMTP wire form: CRLF line ends, a dot doubled at a line start, a lone dot to finish.
 * Both tests share the table, so a text given in two pieces must yield what the whole yields.
 */
#include "metrics/smtp/data_writer.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* text;
  const char* wire;
} const kCases[] = {
    {"", ".\r\n"},
    {"body", "body\r\n.\r\n"},
    {"body\r\n", "body\r\n.\r\n"},
    {"a\nb\n", "a\r\nb\r\n.\r\n"},
    {"a\r\nb", "a\r\nb\r\n.\r\n"},
    {".", "..\r\n.\r\n"},
    {".hidden\r\n..two\r\n", "..hidden\r\n...two\r\n.\r\n"},
    {"a\n.b\r\n.", "a\r\n..b\r\n..\r\n.\r\n"},
    {"a.b .c", "a.b .c\r\n.\r\n"},
    {"cr\rmid", "cr\rmid\r\n.\r\n"},
    {"ends in cr\r", "ends in cr\r\n.\r\n"},
    {"\r\n\r\n", "\r\n\r\n.\r\n"},
};

}  // namespace

TEST(SmtpDataWriter, StuffsDotsAndEndsLinesWithCrLf) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    metrics::smtp::DataWriter w;
    std::string wire = w.Write(c.text);
    wire += w.Close();
    EXPECT_EQ(wire, c.wire);
  }
}

TEST(SmtpDataWriter, PiecesGiveTheSameBytes) {
  for (const Case& c : kCases) {
    const std::string text = c.text;
    // Some cuts fall between CR and LF or just before a leading dot, so line state must survive
    // from one Write() to the next.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << c.text << " cut at " << cut);
      metrics::smtp::DataWriter w;
      std::string wire = w.Write(std::string_view(text).substr(0, cut));
      wire += w.Write(std::string_view(text).substr(cut));
      wire += w.Close();
      EXPECT_EQ(wire, c.wire);
    }
  }
}
