#include "server/web/basic_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "utils/base64.h"

namespace {

using server::web::BasicAuth;

// Cost 4, the lowest bcrypt allows: the tests check logic, not cost.
const std::string kSecret = "$2b$04$sNZfQ5V0evaXyRv9gSOYZeumxTfbEDgMrk2I6Jy3gfaVZpkWEFeKa";
const std::string kSpaced = "$2b$04$JkuRKka9CdIswDGOuRTciOOwnXmsBe9cNR1AUgj7QS.5mso3mjdV2";  // "pass word:1"

std::string basic(const std::string& userAndPassword) { return "Basic " + utils::Base64Encode(userAndPassword); }

TEST(BasicAuth, OnlyAKnownUserWithTheRightPasswordPasses) {
  const BasicAuth auth({{"prometheus", kSecret}, {"ops", kSpaced}});
  struct Case {
    std::string header;
    bool allowed;
  } cases[] = {
      {basic("prometheus:secret"), true},
      {"basic " + utils::Base64Encode("prometheus:secret"), true},  // the scheme's case does not matter
      {basic("ops:pass word:1"), true},                             // the password may hold a colon
      {basic("prometheus:Secret"), false},
      {basic("nobody:secret"), false},
      {basic("prometheus"), false},
      {basic(":secret"), false},
      {"Bearer " + utils::Base64Encode("prometheus:secret"), false},
      {"Basic !!!", false},
      {"", false},
  };
  // Twice: the second round answers from what the first one verified.
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) EXPECT_EQ(auth.Allows(c.header), c.allowed) << c.header << " round " << round;
}

// The slow check runs once per pair that passed; a wrong password or an
// unknown name is checked every time, never remembered.
TEST(BasicAuth, APairThatPassedIsNotCheckedAgain) {
  static std::atomic<int> checks{0};
  checks = 0;
  const BasicAuth auth({{"prometheus", kSecret}}, [](std::string_view password, const std::string& hash) {
    ++checks;
    return server::web::BcryptMatches(password, hash);
  });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(auth.Allows(basic("prometheus:secret")));
  EXPECT_EQ(checks, 1);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(auth.Allows(basic("prometheus:wrong")));
    EXPECT_FALSE(auth.Allows(basic("nobody:secret")));
  }
  EXPECT_EQ(checks, 5) << "each refusal costs a check, the unknown name included";
}

TEST(BasicAuth, NoUsersLetsEverythingThrough) {
  const BasicAuth auth({});
  EXPECT_FALSE(auth.Enabled());
  EXPECT_TRUE(auth.Allows(""));
}

}  // namespace
