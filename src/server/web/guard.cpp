#include "server/web/guard.h"

namespace server::web {

http::Handler Guard(std::shared_ptr<const LiveWebConfig> live, http::Handler next) {
  return [live = std::move(live), next = std::move(next)](const http::HttpRequest& request) {
    const std::shared_ptr<const WebSettings> settings = live->Current();
    http::HttpResponse answer;
    if (settings->auth->Allows(request.Header("Authorization"))) {
      answer = next(request);
    } else {
      answer = http::PlainError(401, "401 Unauthorized");
      answer.SetHeader("WWW-Authenticate", std::string(kBasicChallenge));
    }
    // A deferred answer passes these on to the one it becomes.
    answer.AddMissingHeaders(settings->config.headers);
    return answer;
  };
}

}  // namespace server::web
