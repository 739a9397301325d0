#include "metrics/smtp/auth.h"

#include <gtest/gtest.h>

TEST(SmtpAuth, Base64FollowsRfc4648) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(metrics::smtp::Base64Encode(plain), encoded);
    auto decoded = metrics::smtp::Base64Decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(*decoded, plain);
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
    auto decoded = metrics::smtp::Base64Decode(text);
    EXPECT_FALSE(decoded);
    EXPECT_EQ(decoded.error().Text(), error);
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
