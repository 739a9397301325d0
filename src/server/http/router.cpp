#include "server/http/router.h"

#include <algorithm>

#include "server/http/request_parser.h"
#include "server/http/request_target.h"
#include "utils/path.h"

namespace server::http {
namespace {

std::string withQuery(std::string location, const std::string& query) {
  if (!query.empty()) location += "?" + query;
  return location;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = utils::CleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

HttpResponse PermanentRedirect(const HttpRequest& request, std::string_view location) {
  HttpResponse r;
  r.status = 301;
  r.SetHeader("Location", std::string(location));
  if (request.method == "GET" || request.method == "HEAD") r.SetHeader("Content-Type", "text/html; charset=utf-8");
  if (request.method == "GET") r.body = "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  return r;
}

utils::Error Router::Handle(const std::string& pattern, Handler handler) {
  // Host-qualified patterns are not supported: every pattern is a path.
  if (pattern.empty() || pattern.front() != '/') return utils::Error("http: invalid pattern");
  if (!handler) return utils::Error("http: nil handler");
  if (routes_.count(pattern)) return utils::Error("http: multiple registrations for " + pattern);
  routes_.emplace(pattern, std::move(handler));
  if (pattern.back() == '/') {
    auto at = std::find_if(subtrees_.begin(), subtrees_.end(),
                           [&](const std::string& p) { return p.size() < pattern.size(); });
    subtrees_.insert(at, pattern);
  }
  return {};
}

const Router::Handler* Router::match(std::string_view path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  for (const std::string& prefix : subtrees_)
    if (path.starts_with(prefix)) return &routes_.find(prefix)->second;
  return nullptr;
}

HttpResponse Router::Serve(const HttpRequest& request) const {
  if (request.target == "*") {
    HttpResponse bad;
    bad.status = 400;
    bad.SetHeader("Connection", "close");
    return bad;
  }
  // CONNECT names an authority, not a path: no clean-up for it.
  std::string path = request.method == "CONNECT" ? request.path : CleanPath(request.path);
  // "/tree" is not sent on to a routed "/tree/": it is matched like any
  // other path, so it lands on "/" unless routed itself.
  if (path != request.path) {
    std::string location = withQuery(EscapePath(path), request.query);
    // Escaping can triple a path, and no header field can carry 64 KiB: a
    // target that long gets no redirect it could not be sent.
    if (location.size() > BoundedRequestParser::kMaxFieldPart) return PlainError(414, "414 URI too long");
    return PermanentRedirect(request, location);
  }
  if (const Handler* handler = match(path)) return (*handler)(request);
  return PlainError(404, "404 page not found");
}

}  // namespace server::http
