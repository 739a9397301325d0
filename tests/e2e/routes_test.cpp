// The fixed routes of the running binary, the rate limiter on the metrics
// path only, and the landing page as a browser renders it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/browser.h"
#include "support/http_client.h"
#include "support/pellor_config.h"
#include "support/process.h"

using namespace testsupport;
using ::testing::HasSubstr;

namespace {

// Runs the binary with different flags and checks over HTTP what its fixed paths answer, which of
// them the rate limiter touches, and what a browser makes of the landing page. StartWith does the
// common work: it takes a free port, writes the configuration, starts the process and returns once
// /healthz answers, so a test can send requests straight away. A test may call it again after
// dropping the process, and then gets a new port but the same directory and log path.
constexpr const char* kHost = "127.0.0.1";

class Routes : public ::testing::Test {
 protected:
  void StartWith(std::vector<std::string> extraArgs) {
    cfg.port = FreePort();
    cfg.logPath = dir.File("exporter.log");
    dir.Write("pellor.yaml", cfg.Yaml());
    std::vector<std::string> args = {"--config", dir.File("pellor.yaml")};
    for (auto& a : extraArgs) args.push_back(a);
    proc = StartPellor(dir, cfg.Yaml(), args);
    // Readiness is polled on /healthz, which is not rate limited. Polling /metrics would use up
    // the allowance that the limiter test counts exactly.
    ASSERT_TRUE(Eventually([&] { return HttpGet(kHost, cfg.port, "/healthz").status == 200; })) << proc->Stderr();
  }

  std::string Log() const { return ReadFile(cfg.logPath); }

  TempDir dir;
  PellorConfig cfg;
  std::unique_ptr<Process> proc;
};

TEST_F(Routes, FixedRoutesAnswerAsDocumented) {
  StartWith({});
  struct Case {
    std::string method, target;
    int status;
    std::string contentType;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=UTF-8"},
      {"GET", "/?x=1", 200, "text/html; charset=UTF-8"},
      {"GET", "/index.html", 404, "text/plain; charset=utf-8"},
      {"GET", "/foo", 404, "text/plain; charset=utf-8"},
      {"GET", "/metrics/", 404, "text/plain; charset=utf-8"},
      {"GET", "/healthz/", 404, "text/plain; charset=utf-8"},
      {"GET", "/favicon.ico", 200, "image/x-icon"},
      {"POST", "/favicon.ico", 200, "image/x-icon"},
      {"GET", "/healthz", 200, "application/json"},
      {"DELETE", "/healthz", 200, "application/json"},
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"GET", "/./metrics", 301, ""},
  };
  // Exact path matching shows in the table: /metrics/ and /healthz/ are 404, while /./metrics is
  // redirected. The reply is the redirect itself, not the page it leads to.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply r = HttpRequest(kHost, cfg.port, c.method, c.target);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    // An empty type in the table means that the header is not checked, as for the redirect.
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    }
  }
  EXPECT_EQ(HttpGet(kHost, cfg.port, "/favicon.ico").body.size(), 4286u);
  EXPECT_EQ(HttpGet(kHost, cfg.port, "/healthz").body,
            "{\"status\":\"ok\",\"message\":\"pellor is running normally.\"}\n");
  EXPECT_EQ(HttpGet(kHost, cfg.port, "/foo").body, "404 page not found\n");
  EXPECT_EQ(HttpGet(kHost, cfg.port, "/./metrics").Header("Location"), "/metrics");
}

TEST_F(Routes, RateLimitRefusesOnlyTheMetricsPath) {
  StartWith({"--use_ratelimit", "--rate_limit_size", "3", "--rate_limit_interval", "1h"});
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(HttpGet(kHost, cfg.port, "/metrics").status);
  // The allowance is 3 and the interval of an hour far outlasts the test, so the first three
  // scrapes pass and the fourth is refused.
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 429}));
  HttpReply refused = HttpGet(kHost, cfg.port, "/metrics");
  EXPECT_EQ(refused.body, "rate limited");
  EXPECT_EQ(refused.Header("Content-Type"), "text/html");
  // Requested while the allowance is spent, so a 200 shows that these paths do not draw on it.
  for (const char* path : {"/", "/healthz", "/favicon.ico"}) EXPECT_EQ(HttpGet(kHost, cfg.port, path).status, 200);
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("ratelimit middleware init\n"));
  // The interval given as 1h is logged in its long form, 1h0m0s.
  EXPECT_THAT(log, HasSubstr("ratelimit middleware init rateLimitInterval: 1h0m0s, rateLimitSize: 3\n"));
}

TEST_F(Routes, BadRateLimitSettingsAreLoggedAndLeaveScrapesUnlimited) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--rate_limit_size", "0"}, "ratelimit middleware init error: limit must be greater than zero"},
      {{"--rate_limit_interval", "0s"}, "ratelimit middleware init error: invalid limit"},
      {{"--rate_limit_size", "-1", "--rate_limit_interval", "-1s"},
       "ratelimit middleware init error: limit must be greater than zero"},
  };
  // The first two cases break one setting each. The third breaks both and expects the message
  // about the size, so that check has to come first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::vector<std::string> args = {"--use_ratelimit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    StartWith(args);
    // Read without waiting: the error must be in the log by the time /healthz answers.
    EXPECT_THAT(Log(), HasSubstr(c.want));
    // A bad setting leaves the limiter out instead of stopping the start, so scrapes keep passing
    // although --use_ratelimit was given.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpGet(kHost, cfg.port, "/metrics").status, 200);
    // Ends this round's process before the next StartWith reuses the same configuration and log
    // paths.
    proc.reset();
  }
}

TEST_F(Routes, LandingPageRendersInABrowser) {
  // A machine without a browser skips the test instead of failing it.
  if (BrowserPath().empty()) GTEST_SKIP() << kBrowserMissing;
  StartWith({});
  std::string url = "http://127.0.0.1:" + std::to_string(cfg.port) + "/";

  BrowserResult dom = DumpDom(url, dir.File("profile"));
  ASSERT_TRUE(dom.ok) << dom.output;
  const std::string& html = dom.output;
  EXPECT_THAT(html, HasSubstr("<title>pellor</title>"));
  // The \s* lets the template put line breaks or indentation around the text.
  EXPECT_THAT(html, ::testing::ContainsRegex("<h1>\\s*pellor\\s*</h1>"));
  EXPECT_THAT(html, ::testing::ContainsRegex("<a href=\"/metrics\">\\s*Metrics\\s*</a>"));
  EXPECT_THAT(html, ::testing::ContainsRegex("<a href=\"/healthz\">\\s*Health Check\\s*</a>"));
  EXPECT_THAT(html, HasSubstr("Version: 1.0.0"));

  BrowserResult shot = Screenshot(url, dir.File("page.png"), dir.File("profile"));
  ASSERT_TRUE(shot.ok) << shot.output;
  // Guards against an empty or stub image; what the picture shows is not compared.
  EXPECT_GT(std::filesystem::file_size(dir.File("page.png")), 1000u);
}

}  // namespace
