#pragma once
// The answer to an HTTP request as plain data. The metrics exposition makes
// it and the HTTP server writes it: one type from the one to the other, and
// neither needs the other, nor an HTTP library, to build or read it.
// Not thread-safe: an answer has one owner at a time (a shared body is
// read-only, so any number of answers may hold it).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace utils {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header, matched without regard to case; empty if absent.
std::string_view FindHeader(const HeaderList& headers, std::string_view name);

struct HttpResponse;
// Takes a finished answer: called exactly once, from any thread.
using Reply = std::function<void(HttpResponse)>;

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // A body shared, read-only, with other answers (scrapes served from one
  // encoding), written without a copy; when set it is the body, and `body`
  // stays empty.
  std::shared_ptr<const std::string> sharedBody;
  // Set when the answer is not made yet (the metrics join a gather shared
  // with other scrapes). Finish calls it once, with the reply that takes the
  // finished answer: at once, or later from another thread.
  std::function<void(Reply)> deferred;
  // Called by the HTTP server when this answer could not be sent (the client
  // reset the connection, the write timed out), so the route that made it
  // can say so; most routes have nothing to add and leave it empty.
  std::function<void(const Error&)> onWriteFailure;

  // Replaces an existing header of that name (case-insensitive) or adds it.
  void SetHeader(std::string_view name, std::string value);
  std::string_view Header(std::string_view name) const;
  // Appends those of `fields` this answer lacks (absent or empty), in order.
  void AddMissingHeaders(HeaderList fields);
  // The body, wherever it is held.
  std::string_view Body() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }

  // Hands the finished answer to `reply`: this one, or the one its deferral
  // makes, with this one's header fields added where that one lacks them
  // (what middleware set on the way).
  void Finish(Reply reply) &&;
};

// The plain error answer: status, "text/plain; charset=utf-8", "nosniff",
// the message and a newline.
HttpResponse PlainError(int status, std::string_view message);

}  // namespace utils
