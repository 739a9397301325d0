#pragma once
// Plain, Beast-free HTTP request and response records, so routes, pages,
// middleware and the exposition are testable without a socket.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace server::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET", ...
  std::string target;  // as received: path and query
  std::string path;    // target without the query
  std::string query;   // after '?', without it
  HeaderList headers;

  // First value of a header, matched without regard to case; empty if absent.
  std::string_view Header(std::string_view name) const;
};

struct HttpResponse;
// Hands a deferred answer's finished form to the engine: called exactly
// once, from any thread.
using AnswerCompletion = std::function<void(HttpResponse)>;

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // A body shared, read-only, with other answers (scrapes served from one
  // encoding), written without a copy; when set it is the body, and `body`
  // stays empty.
  std::shared_ptr<const std::string> sharedBody;
  // Set when the answer is not ready yet (the metrics wait for a gather
  // shared with other scrapes): the engine calls it once, with the
  // completion that takes the finished answer, and writes that answer
  // instead of this one. The connection waits meanwhile, busy.
  std::function<void(AnswerCompletion)> deferred;
  // Called by the engine when this answer could not be sent (the client
  // reset the connection, the write timed out), so the route that made it
  // can say so; most routes have nothing to add and leave it empty.
  std::function<void(const utils::Error&)> onWriteFailure;

  // Replaces an existing header of that name (case-insensitive) or adds it.
  void SetHeader(std::string_view name, std::string value);
  std::string_view Header(std::string_view name) const;
  // The body, wherever it is held.
  std::string_view Body() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }
};

// The plain error answer: status, "text/plain; charset=utf-8", "nosniff",
// the message and a newline.
HttpResponse PlainError(int status, std::string_view message);

}  // namespace server::http
