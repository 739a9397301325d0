/*
 * Drives the router in memory, without a socket. makeRequest splits a target into the path and
 * query that Serve works on, serviceRoutes fills a table whose handlers answer with their own
 * name, and check compares the status and then the body or the Location. A wrong match therefore
 * shows up as the wrong name. The tests go from matching and redirects to refused registrations
 * and the answers the router makes itself, and end with CleanPath alone.
 */
#include "server/http/router.h"

#include <gtest/gtest.h>

#include "server/http/request_target.h"

using server::http::HttpRequest;
using server::http::HttpResponse;
using server::http::Router;

namespace {

HttpRequest makeRequest(const std::string& target, const std::string& method = "GET") {
  HttpRequest r;
  r.method = method;
  r.target = target;
  // EXPECT, not ASSERT, because a fatal assertion needs a function that returns void. A target
  // that fails to split is reported, and the request is returned all the same.
  EXPECT_TRUE(server::http::SplitTarget(target, r.path, r.query)) << target;
  return r;
}

Router::Handler named(const std::string& name) {
  // The name is captured by copy because the handler lives on in the router after this call
  // returns.
  return [name](const HttpRequest&) {
    HttpResponse r;
    r.body = name;
    return r;
  };
}

// The service's own table: health, metrics, landing page, icon.
Router serviceRoutes(const std::string& metricsPath) {
  Router router;
  // Handle returns an error that tests false on success, so a refused pattern fails the calling
  // test and is printed.
  for (const auto& [pattern, name] : std::vector<std::pair<std::string, std::string>>{
           {"/healthz", "health"}, {metricsPath, "metrics"}, {"/", "landing"}, {"/favicon.ico", "icon"}})
    EXPECT_FALSE(router.Handle(pattern, named(name))) << pattern;
  return router;
}

struct Case {
  const char* target;
  int status;
  const char* want;  // the handler's name, or the redirect's Location
};

void check(const Router& router, const Case& c) {
  SCOPED_TRACE(c.target);
  HttpResponse r = router.Serve(makeRequest(c.target));
  EXPECT_EQ(r.status, c.status);
  if (c.status == 301) {
    EXPECT_EQ(r.Header("Location"), c.want);
  } else {
    EXPECT_EQ(r.body, c.want);
  }
}

}  // namespace

TEST(Router, ExactPatternsMatchOnlyThemselvesAndSlashTakesTheRest) {
  Router router = serviceRoutes("/metrics");
  // Matching uses the decoded path without the query: %73 is "s", so /metric%73 reaches metrics.
  // /metrics/ and /metricsx are not equal to the pattern and fall to "/".
  for (const Case& c : {
           // The first element spells out Case so that the type of the braced list can be deduced;
           // the rest convert to it.
           Case{"/", 200, "landing"},
           {"/metrics", 200, "metrics"},
           {"/metrics?x=1", 200, "metrics"},
           {"/metrics/", 200, "landing"},
           {"/metricsx", 200, "landing"},
           {"/healthz", 200, "health"},
           {"/healthz/", 200, "landing"},
           {"/favicon.ico", 200, "icon"},
           {"/index.html", 200, "landing"},
           {"/metric%73", 200, "metrics"},
       })
    check(router, c);
}

TEST(Router, UncleanPathsAreRedirectedKeepingTheQuery) {
  Router router = serviceRoutes("/metrics");
  // The Location is escaped again after cleaning, with the query appended: /a%20b/../c%20d decodes
  // to "/a b/../c d", cleans to "/c d" and is sent as /c%20d. A target with only a host has an
  // empty path, which becomes "/".
  for (const Case& c : {
           Case{"//metrics", 301, "/metrics"},
           {"/./metrics", 301, "/metrics"},
           {"/a/../metrics?x=1&y", 301, "/metrics?x=1&y"},
           {"/metrics/.", 301, "/metrics"},
           {"/metrics/..", 301, "/"},
           {"/../../etc/passwd", 301, "/etc/passwd"},
           {"/a//b/", 301, "/a/b/"},
           {"/a/./b/../c/", 301, "/a/c/"},
           {"/a%20b/../c%20d", 301, "/c%20d"},
           {"http://example.com", 301, "/"},
       })
    check(router, c);
}

// A header field holds less than 64 KiB, and escaping triples each '"': the
// last redirect that fits is sent, one byte more is refused instead of
// failing while the answer is written.
TEST(Router, ARedirectTooLongForItsLocationIsRefused) {
  Router router = serviceRoutes("/metrics");
  const std::string fits(21844, '"');  // Location: "/" and 3 bytes each, 65,533 bytes
  HttpResponse r = router.Serve(makeRequest("//" + fits));
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location").size(), 65533u);

  // One more quote adds three bytes: 1 + 3 * 21845 = 65536, exactly 64 KiB.
  r = router.Serve(makeRequest("//" + fits + '"'));
  EXPECT_EQ(r.status, 414);
  EXPECT_EQ(r.Header("Location"), "");
  EXPECT_EQ(r.body, "414 URI too long\n");
}

// The bare form of a subtree is a path like any other: it is not redirected
// into the subtree but goes where matching sends it ("/" here, a 404 from
// the landing page in the service).
TEST(Router, SubtreePatternServesEverythingBelowAndLongestWins) {
  Router router = serviceRoutes("/metrics/");
  ASSERT_FALSE(router.Handle("/metrics/deep/", named("deep")));
  ASSERT_FALSE(router.Handle("/metrics/deep/exact", named("exact")));
  // A path that misses an exact pattern falls back to the longest subtree above it:
  // /metrics/deep/exact/ goes to deep. /metrics/deep has no final slash, so it lies outside
  // /metrics/deep/ and metrics takes it.
  for (const Case& c : {
           Case{"/metrics/", 200, "metrics"},
           {"/metrics/a/b", 200, "metrics"},
           {"/metrics/deep", 200, "metrics"},
           {"/metrics/deep/", 200, "deep"},
           {"/metrics/deep/x", 200, "deep"},
           {"/metrics/deep/exact", 200, "exact"},
           {"/metrics/deep/exact/", 200, "deep"},
           {"/metrics", 200, "landing"},
           {"/metrics?q=1", 200, "landing"},
       })
    check(router, c);
}

TEST(Router, MethodsDoNotMatter) {
  Router router = serviceRoutes("/metrics");
  for (const char* method : {"GET", "HEAD", "POST", "DELETE", "BREW"}) {
    SCOPED_TRACE(method);
    // The body is there for HEAD too, so the router does not strip what a handler returned.
    EXPECT_EQ(router.Serve(makeRequest("/metrics", method)).body, "metrics");
  }
}

TEST(Router, UnmatchedPathGetsPlainNotFound) {
  Router router;
  // Without a "/" pattern nothing takes the rest, so the router has to answer by itself.
  ASSERT_FALSE(router.Handle("/only", named("only")));
  HttpResponse r = router.Serve(makeRequest("/other"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
}

TEST(Router, RefusesBadRegistrations) {
  Router router;
  ASSERT_FALSE(router.Handle("/x", named("x")));
  struct Bad {
    std::string pattern;
    bool withHandler;
    std::string want;
  } cases[] = {
      {"", true, "http: invalid pattern"},
      {"metrics", true, "http: invalid pattern"},
      {"/y", false, "http: nil handler"},
      {"/x", true, "http: multiple registrations for /x"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.pattern);
    // Router::Handler() is an empty handler, which gives the /y row its error although the pattern
    // starts with a slash.
    utils::Error err = router.Handle(c.pattern, c.withHandler ? named("again") : Router::Handler());
    EXPECT_EQ(err.Text(), c.want);
  }
  EXPECT_EQ(router.Serve(makeRequest("/x")).body, "x") << "the first registration stays";
}

TEST(Router, RedirectBodyOnlyForGet) {
  Router router = serviceRoutes("/metrics");
  struct Case {
    const char* method;
    const char* contentType;
    const char* body;
  } cases[] = {
      {"GET", "text/html; charset=utf-8", "<a href=\"/metrics?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
      {"HEAD", "text/html; charset=utf-8", ""},
      {"POST", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // The double slash forces the redirect. The query goes into Location unchanged, but its &
    // becomes &amp; inside the HTML link. HEAD keeps the content type that GET would get.
    HttpResponse r = router.Serve(makeRequest("//metrics?a=1&b=2", c.method));
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Header("Location"), "/metrics?a=1&b=2");
    EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(Router, AsteriskTargetIsABadRequest) {
  Router router = serviceRoutes("/metrics");
  // SplitTarget accepts "*" as a path, so the refusal comes from Serve, and the registered "/"
  // does not take it.
  HttpResponse r = router.Serve(makeRequest("*", "OPTIONS"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Header("Connection"), "close");
}

TEST(CleanPath, ResolvesDotsAndSlashes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/", "/a/"},
      {"//", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../a/./b", "/a/b"},
      {"/a//b//", "/a/b/"},
      {"/.", "/"},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  // A final slash survives, but ".." takes away the segment before it: /a/b/.. gives /a and
  // /a/b/../ gives /a/. At the root ".." has no effect, and names such as .b and ..c are ordinary
  // segments.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(server::http::CleanPath(c.in), c.want);
  }
}
