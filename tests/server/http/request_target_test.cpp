/*
 * Tables check how SplitTarget divides a request target into a decoded path and a raw query, and
 * how EscapePath and HtmlEscape encode text for a URL path and for HTML.
 */
#include "server/http/request_target.h"

#include <gtest/gtest.h>

TEST(RequestTarget, SplitsAndDecodes) {
  // Only the path is percent-decoded: /a%20b/%2F gives "/a b//", while y=%20 stays as it came in
  // the query.
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/metrics", true, "/metrics", ""},
      {"/metrics?x=1&y=%20", true, "/metrics", "x=1&y=%20"},
      {"/a%20b/%2F", true, "/a b//", ""},
      {"/?", true, "/", ""},
      {"http://host:8080/p/q?z", true, "/p/q", "z"},
      {"http://host", true, "", ""},
      {"http://host?x", true, "", "x"},
      {"*", true, "*", ""},
      {"/%zz", false, "", ""},
      {"/%4", false, "", ""},
      {"/%", false, "", ""},
      {"metrics", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string path, query;
    ASSERT_EQ(server::http::SplitTarget(c.target, path, query), c.ok);
    // A refused target ends its row here, so the empty path and query in those rows are never
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(query, c.query);
  }
}

TEST(RequestTarget, EscapesWhatAPathMayNotHold) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/metrics", "/metrics"},           {"/a b", "/a%20b"},
      {"/a?b#c", "/a%3Fb%23c"},           {"/\xC3\xBC", "/%C3%BC"},
      {"/$&+,:;=@-_.~", "/$&+,:;=@-_.~"}, {"/\"<>%!*'()", "/%22%3C%3E%25%21%2A%27%28%29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(server::http::EscapePath(c.in), c.want);
  }
  EXPECT_EQ(server::http::HtmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}
