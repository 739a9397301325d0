#pragma once
// The health check's answer: {"status":"ok","message":"<name> is running
// normally."} and a newline, as "application/json". Thread-safe (no shared state).

#include <functional>
#include <string>
#include <string_view>

#include "server/http/message.h"
#include "utils/error.h"

namespace server::pages {

// The JSON body, keys in field order.
struct healthzResponse {
  std::string Status;
  std::string Message;
};

// Compact JSON with "<", ">", "&", U+2028 and U+2029 escaped (\u003c ...), so
// the text is safe inside HTML; invalid UTF-8 becomes U+FFFD. Ends in a newline.
utils::Error encodeHealthz(const healthzResponse& response, std::string& out);

using HealthzEncoder = std::function<utils::Error(const healthzResponse&, std::string&)>;

// The answer for the service `name`. An encoding failure is logged with the
// request's method and path and answered 500 "Internal Server Error"; the
// encoder is a parameter only so that path can be exercised.
http::HttpResponse HealthzResponse(std::string_view name, const http::HttpRequest& request,
                             const HealthzEncoder& encode = encodeHealthz);

// For the HTTP side to call when sending the answer failed.
void logHealthzWriteFailure(std::string_view method, std::string_view path, const utils::Error& error);

}  // namespace server::pages
