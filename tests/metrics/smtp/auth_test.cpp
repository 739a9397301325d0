#include "metrics/smtp/auth.h"

#include <gtest/gtest.h>

#include "metrics/smtp/address.h"

TEST(SmtpAuth, Base64FollowsRfc4648) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(metrics::smtp::Base64Encode(plain), encoded);
    EXPECT_EQ(metrics::smtp::Base64Decode(encoded), plain);
  }
}

TEST(SmtpAuth, Base64DecoderNamesTheBadByte) {
  const std::pair<const char*, const char*> bad[] = {
      {"Zm9v!A==", "smtp: invalid base64 data at input byte 4"},
      {"Zm9", "smtp: invalid base64 data at input byte 3"},
      {"Zm9vYg", "smtp: invalid base64 data at input byte 6"},
      {"Zg=a", "smtp: invalid base64 data at input byte 3"},
      {"Z===", "smtp: invalid base64 data at input byte 1"},
      {"Zg==Zg==", "smtp: invalid base64 data at input byte 2"},
      {"Zm 9v", "smtp: invalid base64 data at input byte 2"},
  };
  for (const auto& [text, error] : bad) {
    SCOPED_TRACE(text);
    utils::Error err;
    EXPECT_FALSE(metrics::smtp::Base64Decode(text, &err).has_value());
    EXPECT_EQ(err.Text(), error);
  }
}

TEST(SmtpAuth, PlainCommandCarriesEmptyIdentityUserAndPassword) {
  EXPECT_EQ(metrics::smtp::PlainAuthCommand("user", "pass"), "AUTH PLAIN AHVzZXIAcGFzcw==");
  EXPECT_EQ(metrics::smtp::PlainAuthCommand("", "p\xc3\xa4ss"), "AUTH PLAIN AABww6Rzcw==");
}

TEST(SmtpAuth, RefusesPlainInTheClearToOtherHostsAndToAnotherName) {
  struct Case {
    bool encrypted;
    const char* dialled;
    const char* configured;
    const char* error;
  } cases[] = {
      {false, "localhost", "localhost", ""},
      {false, "127.0.0.1", "127.0.0.1", ""},
      {false, "::1", "::1", ""},
      {true, "mx.example", "mx.example", ""},
      {false, "mx.example", "mx.example", "unencrypted connection"},
      {false, "127.0.0.2", "127.0.0.2", "unencrypted connection"},
      {false, "LOCALHOST", "LOCALHOST", "unencrypted connection"},
      {false, "mx.example", "other.example", "unencrypted connection"},
      {false, "::1", "[::1]", "wrong host name"},
      {true, "mx.example", "MX.example", "wrong host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dialled << " / " << c.configured << " tls=" << c.encrypted);
    EXPECT_EQ(metrics::smtp::CheckPlainAllowed(c.encrypted, c.dialled, c.configured).Text(), c.error);
  }
}

TEST(SmtpAuth, ChallengeIsRefused) {
  EXPECT_EQ(metrics::smtp::ChallengeError("VXNlcm5hbWU6").Text(), "unexpected server challenge");
  EXPECT_EQ(metrics::smtp::ChallengeError("").Text(), "unexpected server challenge");
  EXPECT_EQ(metrics::smtp::ChallengeError("not base64").Text(), "smtp: invalid base64 data at input byte 3");
}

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
      {"::1", 25, "::1:25", nullptr,
       "smtp: address \"::1:25\": too many colons (write an IPv6 address in brackets)"},
      {"mx.example", -1, "mx.example:-1", nullptr, "smtp: address \"mx.example:-1\": invalid port"},
      {"mx.example", 65536, "mx.example:65536", nullptr, "smtp: address \"mx.example:65536\": invalid port"},
      {"[::1", 25, "[::1:25", nullptr, "smtp: address \"[::1:25\": missing ']'"},
      {"[::1]x", 25, "[::1]x:25", nullptr, "smtp: address \"[::1]x:25\": missing port after ']'"},
      {"a]b", 25, "a]b:25", nullptr, "smtp: address \"a]b:25\": unexpected bracket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string address = metrics::smtp::FormatAddress(c.host, c.port);
    EXPECT_EQ(address, c.address);
    metrics::smtp::HostPort split;
    const utils::Error err = metrics::smtp::SplitHostPort(address, split);
    EXPECT_EQ(err.Text(), c.error);
    if (c.dialledHost) {
      EXPECT_EQ(split.host, c.dialledHost);
      EXPECT_EQ(split.port, std::to_string(c.port));
    }
  }
}
