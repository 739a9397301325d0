#include "server/web/basic_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// A slow check holds an io thread: while one runs, a pair that would need
// another is told to come back instead of taking a second thread, and a
// pair already verified still passes at once.
TEST(BasicAuth, OneSlowCheckAtATime) {
  static std::promise<void> entered, release;
  entered = {};
  release = {};
  static std::shared_future<void> released;
  released = release.get_future().share();
  const BasicAuth auth({{"prometheus", kSecret}}, [](std::string_view password, const std::string& hash) {
    if (password == "held") {
      entered.set_value();
      released.wait();
    }
    return server::web::BcryptMatches(password, hash);
  });
  ASSERT_TRUE(auth.Allows(basic("prometheus:secret")));  // verified before the slow check begins
  std::future<BasicAuth::Verdict> held =
      std::async(std::launch::async, [&] { return auth.Check(basic("prometheus:held")); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(auth.Check(basic("prometheus:wrong")), BasicAuth::Verdict::Busy);
  EXPECT_EQ(auth.Check(basic("nobody:secret")), BasicAuth::Verdict::Busy);
  EXPECT_EQ(auth.Check(basic("prometheus:secret")), BasicAuth::Verdict::Allowed);
  EXPECT_EQ(auth.Check("Basic !!!"), BasicAuth::Verdict::Refused);  // unreadable: no check needed
  release.set_value();
  EXPECT_EQ(held.get(), BasicAuth::Verdict::Refused);
  EXPECT_EQ(auth.Check(basic("prometheus:wrong")), BasicAuth::Verdict::Refused);  // the turn is free again
}

TEST(BasicAuth, NoUsersLetsEverythingThrough) {
  const BasicAuth auth({});
  EXPECT_FALSE(auth.Enabled());
  EXPECT_TRUE(auth.Allows(""));
}

}  // namespace
