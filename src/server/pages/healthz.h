#pragma once
// The health check's answer: {"status":"ok","message":"<name> is running
// normally."} and a newline, as "application/json". Thread-safe (no shared state).

#include <functional>
#include <string>
#include <string_view>

#include "server/http/message.h"
#include "utils/error.h"
#include "utils/result.h"

namespace server::pages {

// The JSON body, keys in field order.
struct healthzResponse {
  std::string Status;
  std::string Message;
};

// Compact JSON with "<", ">", "&", U+2028 and U+2029 escaped (\u003c ...), so
// the text is safe inside HTML; invalid UTF-8 becomes U+FFFD. Ends in a newline.
utils::Result<std::string> encodeHealthz(const healthzResponse& response);

using HealthzEncoder = std::function<utils::Result<std::string>(const healthzResponse&)>;

// The answer for the service `name`. An encoding failure is logged with the
// request's method and path and answered 500 "Internal Server Error"; the
// encoder is a parameter only so that path can be exercised. The answer's
// onWriteFailure logs "Failed to write healthz response to client".
http::HttpResponse HealthzResponse(std::string_view name, const http::HttpRequest& request,
                                   const HealthzEncoder& encode = encodeHealthz);

// The line of a health answer that could not be sent.
void logHealthzWriteFailure(std::string_view method, std::string_view path, const utils::Error& error);

}  // namespace server::pages
