/*
 * Checks the first response of SASL PLAIN and the rule for which hosts may receive a password
 * without TLS.
 */
#include "metrics/net/sasl_plain.h"

#include <gtest/gtest.h>

namespace {

TEST(SaslPlain, InitialResponseCarriesEmptyIdentityUserAndPassword) {
  EXPECT_EQ(metrics::net::PlainInitialResponse("user", "pass"), "AHVzZXIAcGFzcw==");
  // An empty user still keeps both NUL separators, and the two UTF-8 bytes of the umlaut are
  // encoded unchanged.
  EXPECT_EQ(metrics::net::PlainInitialResponse("", "p\xc3\xa4ss"), "AABww6Rzcw==");
}

TEST(SaslPlain, ClearTextOnlyToLoopbackByItsExactName) {
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"localhost", true},  {"127.0.0.1", true},   {"::1", true},         {"LOCALHOST", false}, {"[::1]", false},
      {"127.0.0.2", false}, {"mx.example", false}, {"localhost.", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(metrics::net::ClearTextAllowed(c.host), c.allowed);
  }
}

}  // namespace
