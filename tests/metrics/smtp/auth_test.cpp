/*
 * Checks three steps of SMTP authentication on their own, with no connection: the text of the
 * PLAIN command, the decision whether PLAIN may be used, and the error made from a server's
 * challenge.
 */
#include "metrics/smtp/auth.h"

#include <gtest/gtest.h>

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
  // The connection is judged before the name: mx.example against other.example in the clear yields
  // "unencrypted connection", not "wrong host name". Both checks compare exactly, so LOCALHOST is
  // not taken for localhost.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dialled << " / " << c.configured << " tls=" << c.encrypted);
    EXPECT_EQ(metrics::smtp::CheckPlainAllowed(c.encrypted, c.dialled, c.configured).Text(), c.error);
  }
}

TEST(SmtpAuth, ChallengeIsRefused) {
  EXPECT_EQ(metrics::smtp::ChallengeError("VXNlcm5hbWU6").Text(), "unexpected server challenge");
  EXPECT_EQ(metrics::smtp::ChallengeError("").Text(), "unexpected server challenge");
  // The letters at 0, 1 and 2 belong to the base64 alphabet; the space at 3 does not.
  EXPECT_EQ(metrics::smtp::ChallengeError("not base64").Text(), "smtp: invalid base64 data at input byte 3");
}
