/*
 * Checks the exact text of a probe mail: three header lines, an empty line and a body line that
 * ends in the send time, with sender and recipient copied unchanged from the configuration.
 */
#include "metrics/probe_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TEST(ProbeMessage, ExactlyFiveLinesEndingInTheSendTime) {
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"probe@example.test", "rcpt@example.test"},
      {"\"Probe, Sender\" <probe@example.test>",
       "r\xc3\xa9\x63ipient@b\xc3\xbc\x63her.example"},  // taken byte for byte
      {"", ""},
  };
  const std::string token = "abcdefghijABCDEFGHIJ0123456789abcdefghij";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    metrics::ServerConfig cfg;
    cfg.From = c.from;
    cfg.To = c.to;
    // Clock readings before and after the call enclose the send time, so it can be checked without
    // knowing it exactly.
    const int64_t before = nowNanos();
    const std::string message = metrics::BuildProbeMessage(token, cfg);
    const int64_t after = nowNanos();

    const std::string head = std::string("From: ") + c.from + "\r\nTo: " + c.to + "\r\nSubject: Mail Probe " + token +
                             "\r\n\r\nProbe sent at ";
    // An assertion, since the next substr would throw if the message were shorter than head.
    ASSERT_EQ(message.substr(0, head.size()), head);
    const std::string number = message.substr(head.size());
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << "nothing may follow the number";
    ASSERT_FALSE(number.empty());
    EXPECT_NE(number[0], '0');
    // Nanoseconds since 1970 have 19 digits in our time; seconds would have 10 and milliseconds
    // 13.
    EXPECT_EQ(number.size(), 19u);
    const int64_t sentAt = std::stoll(number);
    EXPECT_GE(sentAt, before);
    EXPECT_LE(sentAt, after);
  }
}
