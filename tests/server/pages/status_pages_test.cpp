// The status pages as the router hands them requests: which paths and
// queries they answer, and what of the history they show.

#include "server/pages/status_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/pages/status_request.h"

using namespace metrics::history;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Builds a request with the path already decoded, as the router passes it on, so a test can write
// a server name such as "%41" literally. The target is not encoded again.
server::http::HttpRequest get(const std::string& path, const std::string& query = "") {
  return {.method = "GET",
          .target = path + (query.empty() ? "" : "?" + query),
          .path = path,
          .query = query,
          .headers = {}};
}

// Serves as a server name, so that markup reaches headings, links and JSON alike.
constexpr const char* kScript = "<script>alert(1)</script>";

// Four servers are configured but only mx1 has a probe, a failed one whose error and reply contain
// angle brackets. Tests can reconfigure the history and see the pages follow.
class StatusPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names are picked to go wrong if handled carelessly: one is markup, one looks like an
    // escape for "A", and one contains a slash.
    history.Configure(20, 30s, {"mx1", kScript, "%41", "a/b"});
    // Milliseconds since 1970: this start is 2023-11-14 22:13:20 UTC, the time expected on the
    // server page. The id returned here is what Complete is given to finish the same probe.
    const uint64_t id = history.Begin("mx1", 1'700'000'000'000, "tok");
    history.Complete("mx1", id, [](ProbeRecord& r) {
      r.outcome = Outcome::FailedSend;
      r.error = "550 5.1.1 <nobody>: no such user";
      r.steps = {{"connect", 0.001, {}},
                 {"envelope", std::nullopt, {{"RCPT TO:<nobody@example.test>", 550, "5.1.1 <nobody>: no such user"}}}};
    });
  }

  // Declared before the pages, which are constructed from it and must not outlive it. They are
  // built before SetUp fills it, so they have to refer to this object rather than hold a copy.
  ProbeHistory history;
  // A fixed clock, 60 seconds after the probe began, keeps the output independent of the real
  // time.
  server::pages::StatusPages pages{history, [] { return int64_t{1'700'000'060'000}; }};
};

TEST_F(StatusPages, ServerPathsMatchConfiguredNamesExactly) {
  // Decoding "%41" a second time would give "A", which is not configured, and turn its 200 into a
  // 404. Case, a trailing slash and a trailing space all make a different name.
  struct Case {
    std::string path;
    int status;
  } cases[] = {
      {"/probes/mx1", 200},  {"/probes/" + std::string(kScript), 200},
      {"/probes/%41", 200},  // the router decoded the target once; "%41" is a name here
      {"/probes/A", 404},    {"/probes/a/b", 200},
      {"/probes/MX1", 404},  {"/probes/mx1/", 404},
      {"/probes/", 404},     {"/probes/mx", 404},
      {"/probes/mx1 ", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const server::http::HttpResponse r = pages.ServeServer(get(c.path));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
  EXPECT_EQ(server::pages::ServerPath(kScript), "/probes/%3Cscript%3Ealert%281%29%3C/script%3E");
  // The percent sign itself is encoded, so that the router's single decoding leads back to "%41".
  // The slash in the name above stays as it is.
  EXPECT_EQ(server::pages::ServerPath("%41"), "/probes/%2541");
}

TEST_F(StatusPages, QueriesOtherThanFormatAndRefreshAreRefused) {
  struct Case {
    std::string query;
    int status;
    // The expected Content-Type when the status is 200, otherwise the whole error body.
    std::string contentOrError;
  } cases[] = {
      {"", 200, "text/html; charset=UTF-8"},
      {"format=html", 200, "text/html; charset=UTF-8"},
      {"format=json", 200, "application/json"},
      {"format=%6Ason", 200, "application/json"},
      {"refresh=1&format=json", 200, "application/json"},
      {"refresh=0", 200, "text/html; charset=UTF-8"},
      {"format=xml", 400, "bad query: format must be html or json, got \"xml\"\n"},
      {"format=json&format=html", 400, "bad query: format is given twice\n"},
      {"refresh=yes", 400, "bad query: refresh must be 0 or 1, got \"yes\"\n"},
      {"refresh", 400, "bad query: refresh must be 0 or 1, got \"\"\n"},
      {"x=1", 400, "bad query: unknown parameter \"x\"; the status pages take format and refresh\n"},
      {"%zz=1", 400, "bad query: broken percent-escape in \"%zz=1\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Both pages must read the query alike. "%6A" decodes to "j", so values are compared after
    // decoding, and a bare "refresh" counts as having an empty value.
    for (const auto& r :
         {pages.ServeOverview(get("/probes", c.query)), pages.ServeServer(get("/probes/mx1", c.query))}) {
      EXPECT_EQ(r.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(r.Header("Content-Type"), c.contentOrError);
      } else {
        EXPECT_EQ(r.body, c.contentOrError);
      }
    }
  }
}

TEST_F(StatusPages, RefreshAsksTheBrowserToReloadEveryInterval) {
  // 30 is the probe interval from SetUp, in seconds.
  EXPECT_THAT(pages.ServeOverview(get("/probes", "refresh=1")).body,
              HasSubstr("<meta http-equiv=\"refresh\" content=\"30\">"));
  EXPECT_THAT(pages.ServeOverview(get("/probes")).body, Not(HasSubstr("http-equiv")));
}

TEST_F(StatusPages, OutsideTextIsEscapedInHtmlAndJson) {
  const std::string overview = pages.ServeOverview(get("/probes")).body;
  EXPECT_THAT(overview, Not(HasSubstr(kScript)));
  EXPECT_THAT(overview, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(overview, HasSubstr("href=\"/probes/%3Cscript%3Ealert%281%29%3C/script%3E\""));
  EXPECT_THAT(overview, HasSubstr("<svg class=\"chart\""));
  const std::string json = pages.ServeOverview(get("/probes", "format=json")).body;
  EXPECT_THAT(json, HasSubstr("\"name\":\"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""));

  const std::string page = pages.ServeServer(get("/probes/mx1")).body;
  EXPECT_THAT(page, HasSubstr("RCPT TO:&lt;nobody@example.test&gt;"));
  EXPECT_THAT(page, HasSubstr("550 5.1.1 &lt;nobody&gt;: no such user"));
  EXPECT_THAT(page, HasSubstr("2023-11-14 22:13:20.000 UTC"));
  const std::string probes = pages.ServeServer(get("/probes/mx1", "format=json")).body;
  EXPECT_THAT(probes, HasSubstr("{\"command\":\"RCPT TO:\\u003cnobody@example.test\\u003e\",\"code\":550,"
                                "\"reply\":\"5.1.1 \\u003cnobody\\u003e: no such user\"}"));
  EXPECT_THAT(probes, HasSubstr("\"outcome\":\"failed_send\""));
  EXPECT_THAT(probes, HasSubstr("\"state\":\"failed_send\""));
}

TEST_F(StatusPages, NoHistoryNoPages) {
  // Zero as the first argument switches the history off; mx1 is still configured, so the 404 does
  // not come from an unknown name.
  history.Configure(0, 30s, {"mx1"});
  EXPECT_EQ(pages.ServeOverview(get("/probes")).status, 404);
  EXPECT_EQ(pages.ServeServer(get("/probes/mx1")).status, 404);
}

}  // namespace
