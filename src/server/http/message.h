#pragma once
// Plain, Beast-free HTTP records, so routes, pages, middleware and the
// exposition are testable without a socket: the request as a connection read
// it, and the answer, utils::HttpResponse, the type the exposition makes too.

#include <string>
#include <string_view>

#include "utils/http_response.h"

namespace server::http {

using utils::HeaderList;
using utils::HttpResponse;
using utils::PlainError;
using utils::Reply;

struct HttpRequest {
  std::string method;  // "GET", ...
  std::string target;  // as received: path and query
  std::string path;    // target without the query
  std::string query;   // after '?', without it
  HeaderList headers;

  // First value of a header, matched without regard to case; empty if absent.
  std::string_view Header(std::string_view name) const { return utils::FindHeader(headers, name); }
};

}  // namespace server::http
