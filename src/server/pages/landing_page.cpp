/*
 * Renders the landing page once in NewLandingPage and keeps the finished HTML in the handler, so
 * that ServeHTTP merely copies stored text for the root path.
 */
#include "server/pages/landing_page.h"

#include "server/pages/landing_page_template.h"
#include "server/pages/style_sheet.h"

namespace server::pages {

http::HttpResponse LandingPageHandler::ServeHTTP(const http::HttpRequest& request) const {
  // Every path no other route takes arrives here; only the root is the page.
  if (request.path != "/") return http::PlainError(404, "404 page not found");
  http::HttpResponse response;
  response.SetHeader("Content-Type", "text/html; charset=UTF-8");
  response.body = landingPage;
  return response;
}

utils::Result<LandingPageHandler> NewLandingPage(std::string_view css, std::string_view name,
                                                 const std::vector<LandingPageLinks>& links, std::string_view version) {
  // An empty css is replaced before rendering, so the template needs no default of its own.
  LandingPageConfig config{std::string(css.empty() ? DefaultStyleSheet() : css), std::string(name), links,
                           std::string(version)};
  utils::Result<std::string> page = RenderTemplate("landingPage", kLandingPageTemplate, config);
  // A template error leaves no handler, so the caller learns of it at set-up and not on a request.
  if (!page) return page.error();
  return LandingPageHandler(*std::move(page));
}

}  // namespace server::pages
