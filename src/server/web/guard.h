#pragma once
// Puts every route behind the web settings: without the credentials of a
// configured user the answer is 401 with a Basic challenge, whatever the
// path (so a route added later is covered too), and the configured headers
// go on every answer, 401s included. Wrapped around the whole route table,
// it runs before any route's middleware: a refused request costs the rate
// limiter no token and starts no gather.
// Thread-safe: the handler may run on many connections at once.

#include <memory>
#include <string_view>

#include "server/http/http_server.h"
#include "server/web/live_web_config.h"

namespace server::web {

// The WWW-Authenticate value of a 401.
inline constexpr std::string_view kBasicChallenge = "Basic realm=\"pellor\", charset=\"UTF-8\"";

// `next` behind the settings `live` has in force for each request.
http::Handler Guard(std::shared_ptr<const LiveWebConfig> live, http::Handler next);

}  // namespace server::web
