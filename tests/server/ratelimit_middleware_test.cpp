/*
 * Checks the rate limit middleware by sending scrapes through a chain that holds it alone, ahead
 * of a handler that answers 200. A limiter with tokens lets the handler run, an empty one turns
 * the answer into a 429, and a null one never refuses.
 */
#include "server/ratelimit_middleware.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "logger/capture.h"

using namespace std::chrono_literals;
using server::http::HttpRequest;
using server::http::HttpResponse;

namespace {

// Scrapes through the middleware to a metrics handler that always answers.
std::vector<int> scrape(const server::HandlerFunc& limit, int times, HttpResponse* last = nullptr) {
  std::vector<int> statuses;
  std::vector<server::HandlerFunc> chain{limit};
  for (int i = 0; i < times; ++i) {
    HttpResponse r = server::RunMiddleware(chain, HttpRequest{}, [](const HttpRequest&) {
      HttpResponse ok;
      ok.body = "metrics";
      return ok;
    });
    statuses.push_back(r.status);
    // Overwritten on each pass, so the caller sees the final answer.
    if (last) *last = r;
  }
  return statuses;
}

}  // namespace

TEST(RatelimitMiddleware, AnswersTooManyRequestsOnceTheBucketIsEmpty) {
  boost::asio::io_context io;  // not run: no tick comes during the test
  auto limiter = ratelimit::NewRateLimiter(io, 1h, 3);
  ASSERT_TRUE(limiter) << limiter.error().Text();
  HttpResponse last;
  // The bucket starts full with three tokens, so the fourth scrape is the first refusal.
  EXPECT_EQ(scrape(server::Ratelimit(*limiter, 1h, 3), 4, &last), (std::vector<int>{200, 200, 200, 429}));
  EXPECT_EQ(last.body, "rate limited");
  EXPECT_EQ(last.Header("Content-Type"), "text/html");
}

TEST(RatelimitMiddleware, WithoutALimiterEveryRequestPasses) {
  // The size of 0 has no effect without a limiter.
  EXPECT_EQ(scrape(server::Ratelimit(nullptr, 0s, 0), 5), (std::vector<int>(5, 200)));
}

TEST(RatelimitMiddleware, LogsItsSetUp) {
  auto log = std::make_shared<loggertest::CaptureOutput>();
  logger::Init(log, "debug");
  server::Ratelimit(nullptr, 1min, 7);
  logger::InitDefaultLog();
  std::string text;
  for (const std::string& line : log->Lines()) text += line;
  EXPECT_NE(text.find("ratelimit middleware init\n"), std::string::npos) << text;
  // One minute is printed as "1m0s".
  EXPECT_NE(text.find("ratelimit middleware init rateLimitInterval: 1m0s, rateLimitSize: 7\n"), std::string::npos)
      << text;
}
