#pragma once
// The page served at "/": rendered once at set-up from the built-in template
// and style sheet, then answered as fixed bytes. Thread-safe after creation
// (read-only).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http/message.h"
#include "utils/result.h"

namespace server::pages {

struct LandingPageLinks {
  std::string Address;  // the anchor's href
  std::string Text;
};

// What the template is rendered with.
struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

class LandingPageHandler {
 public:
  LandingPageHandler() = default;
  explicit LandingPageHandler(std::string page) : landingPage(std::move(page)) {}

  // "/" (any query, any method) gets the page; every other path the plain
  // "404 page not found" answer.
  http::HttpResponse ServeHTTP(const http::HttpRequest& request) const;

  const std::string& Page() const { return landingPage; }

 private:
  std::string landingPage;
};

// An empty `css` selects the built-in style sheet. Values are inserted as they
// are, without HTML escaping: they come from the program, not from requests.
// The error is the template engine's, returned unchanged.
utils::Result<LandingPageHandler> NewLandingPage(std::string_view css, std::string_view name,
                                                 const std::vector<LandingPageLinks>& links, std::string_view version);

}  // namespace server::pages
