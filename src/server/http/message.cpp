/*
 * Header access and the plain-text error answer for the HTTP records. Reading and setting share
 * one comparison that ignores case, over a list that keeps its order.
 */
#include "server/http/message.h"

#include <strings.h>

namespace server::http {
namespace {

// Views need not end in a NUL, so equal lengths are checked first and then bound the comparison.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Find(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (SameName(k, name)) return v;
  return {};
}

}  // namespace

std::string_view HttpRequest::Header(std::string_view name) const { return Find(headers, name); }

std::string_view HttpResponse::Header(std::string_view name) const { return Find(headers, name); }

void HttpResponse::SetHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (SameName(k, name)) {
      // The first match keeps its place and its stored spelling; only the value changes.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

HttpResponse PlainError(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.SetHeader("Content-Type", "text/plain; charset=utf-8");
  r.SetHeader("X-Content-Type-Options", "nosniff");
  r.body.assign(message);
  r.body.push_back('\n');
  return r;
}

}  // namespace server::http
