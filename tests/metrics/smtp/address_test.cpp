/*
 * Builds an address from host and port with FormatAddress and feeds the result to SplitHostPort,
 * so each row checks both directions and, where the split fails, the full error text.
 */
#include "metrics/smtp/address.h"

#include <gtest/gtest.h>

TEST(SmtpAddress, FormatsAndSplitsTheDialledAddress) {
  struct Case {
    const char* host;
    int64_t port;
    const char* address;
    const char* dialledHost;  // nullptr: the address does not split
    const char* error;
  } cases[] = {
      {"mx.example", 25, "mx.example:25", "mx.example", ""},
      {"127.0.0.1", 2525, "127.0.0.1:2525", "127.0.0.1", ""},
      {"[::1]", 587, "[::1]:587", "::1", ""},
      {"", 25, ":25", "", ""},
      {"::1", 25, "::1:25", nullptr, "smtp: address \"::1:25\": too many colons (write an IPv6 address in brackets)"},
      {"mx.example", -1, "mx.example:-1", nullptr, "smtp: address \"mx.example:-1\": invalid port"},
      {"mx.example", 65536, "mx.example:65536", nullptr, "smtp: address \"mx.example:65536\": invalid port"},
      {"[::1", 25, "[::1:25", nullptr, "smtp: address \"[::1:25\": missing ']'"},
      {"[::1]x", 25, "[::1]x:25", nullptr, "smtp: address \"[::1]x:25\": missing port after ']'"},
      {"a]b", 25, "a]b:25", nullptr, "smtp: address \"a]b:25\": unexpected bracket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Formatting checks nothing: port 65536 goes into the text as it stands, and only the split
    // refuses it.
    const std::string address = metrics::smtp::FormatAddress(c.host, c.port);
    EXPECT_EQ(address, c.address);
    const auto split = metrics::smtp::SplitHostPort(address);
    EXPECT_EQ(split.error().Text(), c.error);
    // A null pointer marks failure because the empty host is a valid result: ":25" splits into ""
    // and "25".
    if (c.dialledHost) {
      ASSERT_TRUE(split);
      EXPECT_EQ(split->host, c.dialledHost);
      EXPECT_EQ(split->port, std::to_string(c.port));
    }
  }
}
