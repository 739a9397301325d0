#pragma once
// The per-request record of the metrics path and its middleware type. A
// middleware stops a request by setting Error and writing the answer (as a
// rule through Fail); it lets the request through by leaving Error empty.

#include <functional>
#include <vector>

#include "server/http/message.h"
#include "utils/error.h"

namespace server {

struct Request;
using HandlerFunc = std::function<void(Request&)>;

struct Request {
  const http::HttpRequest& Incoming;  // the request as the HTTP server received it
  http::HttpResponse& ResponseWriter;
  utils::Error Error;

  // Answers with `status`, "Content-Type" "text/html" and exactly the text of
  // Error as the body.
  void Fail(int status);
};

// A record with an empty Error.
Request NewRequest(const http::HttpRequest& request, http::HttpResponse& responseWriter);

// Runs `middleware` in order over a fresh record; the first one that sets
// Error ends the request with what it wrote. Otherwise `next` answers; header
// fields that middleware set and `next` did not are kept.
http::HttpResponse RunMiddleware(const std::vector<HandlerFunc>& middleware, const http::HttpRequest& request,
                                 const std::function<http::HttpResponse(const http::HttpRequest&)>& next);

}  // namespace server
