/*
 * Wraps a small counting route in Guard and calls the resulting handler directly with hand-built
 * requests, so no socket or server is involved. The settings come from a web.yml written to a
 * temporary directory and loaded through LiveWebConfig, as Guard takes its users and headers from
 * there. The answers are then checked for status, body and headers, and the call count shows
 * whether a request got past Guard to the route.
 */
#include "server/web/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "support/process.h"
#include "utils/base64.h"

namespace {

using server::http::HttpRequest;
using server::http::HttpResponse;
using server::web::Guard;
using server::web::LiveWebConfig;

constexpr const char* kHash = "$2b$04$sNZfQ5V0evaXyRv9gSOYZeumxTfbEDgMrk2I6Jy3gfaVZpkWEFeKa";  // "secret"

// An empty authorization adds no header at all, so the default stands for a client that sent no
// credentials.
HttpRequest Get(const std::string& path, const std::string& authorization = "") {
  HttpRequest r;
  r.method = "GET";
  r.target = r.path = path;
  if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
  return r;
}

std::string Basic(const std::string& pair) { return "Basic " + utils::Base64Encode(pair); }

class GuardTest : public ::testing::Test {
 protected:
  // The route captures this fixture to count its calls, so the returned handler must not outlive
  // the test. The load is checked with EXPECT because gtest's ASSERT macros need a function
  // returning void.
  server::http::Handler Make(const std::string& yaml) {
    dir_.Write("web.yml", yaml);
    auto live = LiveWebConfig::Load(dir_.File("web.yml"));
    EXPECT_TRUE(live) << live.error().Text();
    return Guard(std::shared_ptr<LiveWebConfig>(*std::move(live)), [this](const HttpRequest& r) {
      ++served_;
      HttpResponse out;
      out.SetHeader("X-Frame-Options", "SAMEORIGIN");  // the route's own value stays
      out.body = "route " + r.path;
      return out;
    });
  }

  testsupport::TempDir dir_;
  int served_ = 0;
};

TEST_F(GuardTest, EveryPathNeedsTheCredentialsOfAConfiguredUser) {
  auto handler = Make(std::string("basic_auth_users:\n  prometheus: \"") + kHash +
                      "\"\nhttp_server_config:\n  headers:\n    Strict-Transport-Security: max-age=31536000\n"
                      "    X-Frame-Options: deny\n");
  struct Case {
    std::string authorization;
    int status;
  } cases[] = {
      {"", 401},
      {Basic("prometheus:wrong"), 401},
      {Basic("nobody:secret"), 401},
      {"Bearer secret", 401},
      {Basic("prometheus:secret"), 200},
  };
  for (const char* path : {"/metrics", "/", "/healthz", "/favicon.ico", "/-/anything"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.authorization);
      // Reset for each request, so the count below is 0 or 1 for this request alone.
      served_ = 0;
      HttpResponse answer = handler(Get(path, c.authorization));
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(served_, c.status == 200 ? 1 : 0) << "a refused request reaches no route";
      EXPECT_EQ(answer.Header("Strict-Transport-Security"), "max-age=31536000") << "on every answer";
      if (c.status == 401) {
        EXPECT_EQ(answer.Header("WWW-Authenticate"), server::web::kBasicChallenge);
        EXPECT_EQ(answer.body, "401 Unauthorized\n");
        // The file's value shows here because the route, which sets SAMEORIGIN, never ran. In the
        // 200 branch the header is already present, and the configured one must not replace it.
        EXPECT_EQ(answer.Header("X-Frame-Options"), "deny");
      } else {
        EXPECT_EQ(answer.body, std::string("route ") + path);
        EXPECT_EQ(answer.Header("X-Frame-Options"), "SAMEORIGIN");
      }
    }
  }
}

TEST_F(GuardTest, WithoutUsersEveryRequestPassesAndStillGetsTheHeaders) {
  auto handler = Make("http_server_config:\n  headers:\n    X-Served-By: pellor\n");
  HttpResponse answer = handler(Get("/metrics"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("X-Served-By"), "pellor");
}

// The metrics answer is deferred: the headers reach the answer it becomes.
TEST_F(GuardTest, ADeferredAnswerGetsTheHeadersWhenFinished) {
  dir_.Write("web.yml", "http_server_config:\n  headers:\n    X-Served-By: pellor\n");
  auto live = LiveWebConfig::Load(dir_.File("web.yml"));
  ASSERT_TRUE(live) << live.error().Text();
  // Make is not used here because its route answers at once, while this one hands back a response
  // whose real answer comes through the reply callback.
  auto handler = Guard(std::shared_ptr<LiveWebConfig>(*std::move(live)), [](const HttpRequest&) {
    HttpResponse later;
    later.deferred = [](utils::Reply reply) {
      HttpResponse done;
      done.body = "metrics";
      reply(std::move(done));
    };
    return later;
  });
  std::optional<HttpResponse> finished;
  // The route replies inside the deferred call itself, so finished is already filled when Finish
  // returns and no waiting is needed.
  handler(Get("/metrics")).Finish([&](HttpResponse done) { finished = std::move(done); });
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->body, "metrics");
  EXPECT_EQ(finished->Header("X-Served-By"), "pellor");
}

}  // namespace
