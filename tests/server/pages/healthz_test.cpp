/*
 * Checks the health answer: its JSON body, the escaping of the name in it, and what is logged when
 * encoding or sending fails. HealthzResponse accepts an encoder, which lets a test force the 500
 * answer, and it leaves a callback in onWriteFailure for a later send error. The logging tests
 * install an output that collects lines, and put the default logger back before they end.
 */
#include "server/pages/healthz.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps log lines in memory. The lock covers writes; the tests read the vector without taking it.
class Lines : public logger::Output {
 public:
  utils::Error Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

server::http::HttpRequest Request(std::string method) {
  server::http::HttpRequest r;
  r.method = std::move(method);
  r.path = r.target = "/healthz";
  return r;
}

TEST(Healthz, AnswersTheTwoKeyObjectForEveryMethod) {
  for (const char* method : {"GET", "HEAD", "POST"}) {
    server::http::HttpResponse r = server::pages::HealthzResponse("pellor", Request(method));
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "{\"status\":\"ok\",\"message\":\"pellor is running normally.\"}\n");
  }
}

TEST(Healthz, EscapesTheNameForJsonAndHtml) {
  struct Case {
    std::string name;
    const char* want;
  } cases[] = {
      {"<b>&", "\\u003cb\\u003e\\u0026"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\x7f"},
      {std::string("\0", 1), "\\u0000"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u2028para\\u2029"},
      {"caf\xC3\xA9 \xF0\x9F\x93\xAE", "caf\xC3\xA9 \xF0\x9F\x93\xAE"},
      {"bad\xFF", "bad\\ufffd"},
      {"cut\xE2\x80", "cut\\ufffd\\ufffd"},
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},  // a surrogate is not a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(server::pages::HealthzResponse(c.name, Request("GET")).body,
              "{\"status\":\"ok\",\"message\":\"" + std::string(c.want) + " is running normally.\"}\n");
  }
}

TEST(Healthz, FailuresAreLoggedWithMethodAndPathButNotTheError) {
  auto out = std::make_shared<Lines>();
  logger::Init(out, "info");
  server::http::HttpResponse r =
      server::pages::HealthzResponse("pellor", Request("POST"), [](const server::pages::healthzResponse&) {
        return utils::Result<std::string>(utils::Error("json: unsupported value"));
      });
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Internal Server Error\n");

  server::pages::logHealthzWriteFailure("GET", "/healthz", utils::Error("broken pipe"));
  // Restored ahead of the assertions: a failing ASSERT returns at once and would leave this output
  // installed for later tests.
  logger::InitDefaultLog();
  ASSERT_EQ(out->lines.size(), 2u);
  EXPECT_THAT(out->lines[0], EndsWith("]: method=POST path=/healthz  Failed to encode healthz response\n"));
  EXPECT_THAT(out->lines[1], EndsWith("]: method=GET path=/healthz  Failed to write healthz response to client\n"));
  for (const std::string& line : out->lines) {
    EXPECT_THAT(line, Not(HasSubstr("unsupported")));
    EXPECT_THAT(line, Not(HasSubstr("broken pipe")));
  }
}

// The engine calls an answer's onWriteFailure when sending it failed; the
// health answer turns that into its log line, with the request it answered.
TEST(Healthz, AnAnswerThatCannotBeSentIsLogged) {
  auto out = std::make_shared<Lines>();
  logger::Init(out, "info");
  server::http::HttpResponse r = server::pages::HealthzResponse("pellor", Request("HEAD"));
  ASSERT_TRUE(r.onWriteFailure);
  EXPECT_TRUE(out->lines.empty()) << "nothing until the engine reports";
  // The request was a temporary and is gone by now, so the callback has to carry its own method
  // and path.
  r.onWriteFailure(utils::Error("write tcp 127.0.0.1:8080->127.0.0.1:5000: write: connection reset by peer"));
  logger::InitDefaultLog();
  ASSERT_EQ(out->lines.size(), 1u);
  EXPECT_THAT(out->lines[0], EndsWith("]: method=HEAD path=/healthz  Failed to write healthz response to client\n"));
}

}  // namespace
