#pragma once
// The route table. A pattern without a trailing "/" matches that path only;
// one with a trailing "/" matches that path and everything below it; the
// longest matching pattern wins. Methods are not looked at. Paths not in
// clean form ("." or ".." segments, doubled slashes) are redirected (301) to
// the cleaned path (414 when that path, escaped, is too long for a header);
// "/tree" is no route of "/tree/" and is not redirected to it. Unmatched
// paths get the plain "404 page not found".
// Thread-safety: Handle during set-up only; Serve may then run concurrently.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/message.h"
#include "utils/error.h"

namespace server::http {

class Router {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Errors: "http: invalid pattern" (empty or not starting with "/"),
  // "http: nil handler", "http: multiple registrations for <pattern>".
  utils::Error Handle(const std::string& pattern, Handler handler);

  HttpResponse Serve(const HttpRequest& request) const;

  // Makes the router usable wherever a Handler is expected.
  HttpResponse operator()(const HttpRequest& request) const { return Serve(request); }

 private:
  // The handler and the pattern that `path` selects, or nullptr.
  const Handler* match(std::string_view path) const;

  std::map<std::string, Handler, std::less<>> routes_;
  std::vector<std::string> subtrees_;  // patterns ending in "/", longest first
};

// Lexical clean-up of a request path in the router's sense: always absolute,
// "." and ".." resolved, repeated slashes folded, a trailing slash kept.
std::string CleanPath(std::string_view path);

// A 301 answer to `location`; the short HTML body only for GET.
HttpResponse PermanentRedirect(const HttpRequest& request, std::string_view location);

}  // namespace server::http
