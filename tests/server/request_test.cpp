/*
 * Checks the record that middleware works on and the function that runs a chain of them. Each
 * middleware gets a Request tying the incoming request to the response being built; it passes by
 * returning, or refuses by setting Error and calling Fail with a status. If none refuses, the next
 * handler produces the answer, and headers set along the way are merged into it.
 */
#include "server/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using server::HandlerFunc;
using server::http::HttpRequest;
using server::http::HttpResponse;

TEST(Request, FailWritesTheErrorTextAsHtml) {
  HttpRequest in;
  HttpResponse out;
  auto record = server::NewRequest(in, out);
  EXPECT_FALSE(record.Error);
  // Comparing addresses shows that the record refers to the caller's request and holds no copy.
  EXPECT_EQ(&record.Incoming, &in);
  // Set before Fail, which takes the body from it.
  record.Error = utils::Error("no <way>");
  record.Fail(418);
  EXPECT_EQ(out.status, 418);
  EXPECT_EQ(out.Header("Content-Type"), "text/html");
  EXPECT_EQ(out.body, "no <way>") << "exactly the text, no newline";
}

namespace {

// A middleware that notes its call and either passes (after setting a
// header) or stops the request.
HandlerFunc step(std::string name, bool stop, std::vector<std::string>& calls) {
  // The name is captured by value because the parameter ends with this call. The list is captured
  // by reference, so it must outlive the returned handler.
  return [name, stop, &calls](server::Request& r) {
    calls.push_back(name);
    if (!stop) {
      r.ResponseWriter.SetHeader("X-" + name, "passed");
      return;
    }
    r.Error = utils::Error(name + " said no");
    r.Fail(429);
  };
}

}  // namespace

TEST(RunMiddleware, RunsInOrderAndStopsAtTheFirstError) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> chain;  // name, stops
    std::vector<std::string> wantCalls;
    int wantStatus;
    std::string wantBody;
  } cases[] = {
      {"no middleware", {}, {"next"}, 200, "metrics"},
      {"all pass", {{"a", false}, {"b", false}}, {"a", "b", "next"}, 200, "metrics"},
      {"first stops", {{"a", true}, {"b", false}}, {"a"}, 429, "a said no"},
      {"second stops", {{"a", false}, {"b", true}, {"c", false}}, {"a", "b"}, 429, "b said no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh list for each case, declared before the chain whose handlers point to it.
    std::vector<std::string> calls;
    std::vector<HandlerFunc> chain;
    for (const auto& [name, stops] : c.chain) chain.push_back(step(name, stops, calls));
    HttpRequest in;
    HttpResponse out = server::RunMiddleware(chain, in, [&](const HttpRequest& r) {
      // The handler must receive the very request passed in, not a copy.
      EXPECT_EQ(&r, &in);
      calls.push_back("next");
      HttpResponse answer;
      answer.body = "metrics";
      answer.SetHeader("X-b", "from next");
      return answer;
    });
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(out.status, c.wantStatus);
    EXPECT_EQ(out.body, c.wantBody);
    if (c.wantStatus == 429) {
      EXPECT_EQ(out.Header("Content-Type"), "text/html");
    }
  }
}

// Also when the answer comes later (the metrics wait for a shared gather):
// the headers join it once it is finished.
TEST(RunMiddleware, HeadersOfPassingMiddlewareStayUnlessTheAnswerSetsThem) {
  for (const bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "deferred answer" : "answer at once");
    std::vector<std::string> calls;
    std::vector<HandlerFunc> chain{step("a", false, calls), step("b", false, calls)};
    HttpResponse out = server::RunMiddleware(chain, HttpRequest{}, [&](const HttpRequest&) {
      HttpResponse answer;
      answer.SetHeader("X-b", "from next");
      if (!deferred) return answer;
      HttpResponse later;
      // Captures a copy, as the local answer is gone when the reply is finally asked for.
      later.deferred = [answer](server::http::Reply reply) { reply(answer); };
      return later;
    });
    EXPECT_EQ(static_cast<bool>(out.deferred), deferred);
    std::optional<HttpResponse> finished;
    // Takes both kinds of answer, so the same checks serve for each. Here the callback has run by
    // the time Finish returns.
    std::move(out).Finish([&](HttpResponse f) { finished = std::move(f); });
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->Header("X-a"), "passed");
    EXPECT_EQ(finished->Header("X-b"), "from next");
    // X-a and a single X-b: the handler's value replaces the one from the middleware instead of
    // being added beside it.
    EXPECT_EQ(finished->headers.size(), 2u);
  }
}
