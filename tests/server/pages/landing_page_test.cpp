/*
 * Checks the landing page from its template to the HTTP answer. NewLandingPage returns either an
 * error or a page, whose Page() is the rendered text and whose ServeHTTP sends that text for the
 * root path and a 404 for other paths. The template engine is also tested directly through
 * RenderTemplate, with small texts that each fail in one way.
 */
#include "server/pages/landing_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/pages/landing_page_template.h"
#include "server/pages/style_sheet.h"

namespace {

using server::http::HttpRequest;
using server::pages::LandingPageLinks;

// Each entry is the link's address, then its visible text.
const std::vector<LandingPageLinks> kLinks = {{"/metrics", "Metrics"}, {"/healthz", "Health Check"}};

// The target is put together from the fields of r because the parameters have been moved from by
// then: "/" with "x=1" gives "/?x=1", and an empty query adds no question mark.
HttpRequest Get(std::string path, std::string query = "", std::string method = "GET") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
  return r;
}

TEST(LandingPage, RendersTheTemplateWithoutEscaping) {
  // Pins the raw template, before any value goes in, so that an accidental change of its text
  // fails here first.
  EXPECT_EQ(server::pages::kLandingPageTemplate.size(), 461u);
  // The name carries a tag and an ampersand to show that title and heading take it unchanged.
  auto page = server::pages::NewLandingPage("b{c:d}", "a<b>&c", kLinks, "1.0.0");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Page(),
            "\n"
            "<!DOCTYPE html>\n"
            "<html>\n"
            "<head>\n"
            "\t<meta charset=\"UTF-8\">\n"
            "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
            "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
            "\t<title>a<b>&c</title>\n"
            "\t<style>b{c:d}</style>\n"
            "</head>\n"
            "<body>\n"
            "\t<h1>\n"
            "\t\ta<b>&c\n"
            "\t</h1>\n"
            "\t<ul>\n"
            "\t\t\n"
            "\t\t\t<li>\n"
            "\t\t\t\t<a href=\"/metrics\">\n"
            "\t\t\t\t\tMetrics\n"
            "\t\t\t\t</a>\n"
            "\t\t\t</li>\n"
            "\t\t\n"
            "\t\t\t<li>\n"
            "\t\t\t\t<a href=\"/healthz\">\n"
            "\t\t\t\t\tHealth Check\n"
            "\t\t\t\t</a>\n"
            "\t\t\t</li>\n"
            "\t\t\n"
            "\t</ul>\n"
            "\t<p class=\"version\">\n"
            "\t\tVersion: 1.0.0\n"
            "\t</p>\n"
            "</body>\n"
            "</html>\n");

  // With no links a single line of two tabs remains inside the list. The page above has three such
  // lines for two links: one before, one between and one after the items.
  auto bare = server::pages::NewLandingPage("x", "n", {}, "v");
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_NE(bare->Page().find("\t<ul>\n\t\t\n\t</ul>\n"), std::string::npos) << bare->Page();
}

TEST(LandingPage, EmptyStyleSheetSelectsTheBuiltInOne) {
  std::string_view css = server::pages::DefaultStyleSheet();
  // The length may differ from 6254 by up to 200 bytes, so small edits of the styles pass while a
  // lost pass does not.
  EXPECT_NEAR(static_cast<double>(css.size()), 6254, 200);
  // Two passes: the second one adds the looping animations.
  for (const char* twice : {"body {", "ul li:hover {", "p.version {", "@media (max-width: 768px) {",
                            "@keyframes fadeInUp {", "/* Animation effects */"}) {
    size_t first = css.find(twice);
    ASSERT_NE(first, std::string_view::npos) << twice;
    // Searching from first + 1 skips the match just found, so the text has to occur at least
    // twice.
    EXPECT_NE(css.find(twice, first + 1), std::string_view::npos) << twice;
  }
  for (const char* loop : {"gradientShift 8s infinite", "bounce 3s infinite", "float 5s infinite", "pulse 3s infinite",
                           "pulse 4s infinite", "fadeInUp 2s infinite"})
    EXPECT_NE(css.find(loop), std::string_view::npos) << loop;

  auto page = server::pages::NewLandingPage("", "pellor", kLinks, "1.0.0");
  ASSERT_TRUE(page) << page.error().Text();
  // The sheet must arrive whole between the style tags, not merely in part.
  EXPECT_NE(page->Page().find("\t<style>" + std::string(css) + "</style>\n"), std::string::npos);
}

TEST(LandingPage, AnswersOnlyTheRootPath) {
  auto page = server::pages::NewLandingPage("", "pellor", kLinks, "1.0.0");
  ASSERT_TRUE(page) << page.error().Text();
  // The path alone decides: a query or another method still gets the page, while "//" and a known
  // path with a slash added do not count as the root.
  struct Case {
    HttpRequest request;
    int status;
  } cases[] = {
      {Get("/"), 200},    {Get("/", "x=1"), 200},  {Get("/", "", "POST"), 200}, {Get("/index.html"), 404},
      {Get("/foo"), 404}, {Get("/metrics/"), 404}, {Get("/healthz/"), 404},     {Get("//"), 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.target);
    server::http::HttpResponse r = page->ServeHTTP(c.request);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=UTF-8");
      EXPECT_EQ(r.body, page->Page());
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

TEST(LandingPage, TemplateErrorsNameTheProblem) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\n{{.Name", "template: t:2: unclosed action"},
      {"{{range .Links}}x", "template: t:1: unexpected EOF"},
      {"x\n{{end}}", "template: t:2: unexpected {{end}}"},
      {"{{title}}", "template: t:1: function \"title\" not defined"},
      {"{{.Nope}}",
       "template: t:1: executing \"t\" at <.Nope>: can't evaluate field Nope in type server.LandingPageConfig"},
      {"\n{{range .Links}}{{.Name}}{{end}}",
       "template: t:2: executing \"t\" at <.Name>: can't evaluate field Name in type server.LandingPageLinks"},
      {"{{range .Name}}{{end}}", "template: t:1: executing \"t\" at <.Name>: range can't iterate over pellor"},
  };
  // The name set here turns up in the last expected message, since ranging over a text reports its
  // value.
  server::pages::LandingPageConfig data{"", "pellor", kLinks, "1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = server::pages::RenderTemplate("t", c.text, data);
    EXPECT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.want);
  }
}

}  // namespace
