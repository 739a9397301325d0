/*
 * Checks that SecretMask replaces a password with *** in server replies, whether it appears raw,
 * escaped or in Base64, and leaves other text alone.
 */
#include "metrics/net/secret_mask.h"

#include <gtest/gtest.h>

#include <string>

#include "metrics/net/sasl_plain.h"
#include "utils/base64.h"

namespace {

using metrics::net::SecretMask;

TEST(SecretMask, EveryFormAServerCanEchoIsMasked) {
  // Holds both a quote and a backslash, so that the raw, quoted and hex-escaped forms all differ
  // and each needs its own match.
  const std::string password = R"(tr"ub\le)";
  const SecretMask mask("probe", password);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"535 bad credentials", "535 bad credentials"},
      {"raw: " + password + " twice " + password, "raw: *** twice ***"},
      {R"(quoted: "tr\"ub\\le")", R"(quoted: "***")"},
      {"hex-escaped quoted: tr\\x5c\"ub\\x5c\\x5cle", "hex-escaped quoted: ***"},
      {"hex-escaped: tr\"ub\\x5cle", "hex-escaped: ***"},
      {"base64: " + utils::Base64Encode(password), "base64: ***"},
      {"in: AUTH PLAIN " + metrics::net::PlainInitialResponse("probe", password), "in: AUTH PLAIN ***"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask.Apply(c.in), c.out) << c.in;
}

TEST(SecretMask, NoPasswordMasksNothingAndAPasswordInsideItsMaskEnds) {
  EXPECT_EQ(SecretMask("probe", "").Apply("AUTH PLAIN AHByb2JlAA=="), "AUTH PLAIN AHByb2JlAA==");
  EXPECT_EQ(SecretMask().Apply("text"), "text");
  // The inserted *** contains the password itself. Searching must go on behind the replacement, or
  // it would find a new match each time and never end.
  EXPECT_EQ(SecretMask("probe", "*").Apply("a*b"), "a***b");
}

}  // namespace
