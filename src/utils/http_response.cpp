/*
 * Looks up and edits the headers of an answer and hands it over once it is finished. Headers are
 * searched front to back, ignoring case, and the first match counts. Finish either replies at once
 * or gives the deferred maker a wrapped reply that merges this answer's headers first.
 */
#include "utils/http_response.h"

#include <strings.h>

namespace utils {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string_view FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  // Callers can't tell an absent header from one with an empty value.
  return {};
}

std::string_view HttpResponse::Header(std::string_view name) const { return FindHeader(headers, name); }

void HttpResponse::SetHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (sameName(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::AddMissingHeaders(HeaderList fields) {
  for (auto& [name, value] : fields)
    if (Header(name).empty()) headers.emplace_back(std::move(name), std::move(value));
}

void HttpResponse::Finish(Reply reply) && {
  if (!deferred) {
    reply(std::move(*this));
    return;
  }
  std::function<void(Reply)> start = std::move(deferred);
  if (headers.empty()) {
    start(std::move(reply));
    return;
  }
  // The closure owns the fields and the reply because the maker may call it after Finish has
  // returned. Values the finished answer already has win.
  start([fields = std::move(headers), reply = std::move(reply)](HttpResponse done) mutable {
    done.AddMissingHeaders(std::move(fields));
    reply(std::move(done));
  });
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

}  // namespace utils
