#include "server/web/guard.h"

#include "server/web/basic_auth.h"

namespace server::web {

http::Handler Guard(std::shared_ptr<const LiveWebConfig> live, http::Handler next) {
  return [live = std::move(live), next = std::move(next)](const http::HttpRequest& request) {
    const std::shared_ptr<const WebSettings> settings = live->Current();
    http::HttpResponse answer;
    switch (settings->auth->Check(request.Header("Authorization"))) {
      case BasicAuth::Verdict::Allowed: answer = next(request); break;
      case BasicAuth::Verdict::Refused:
        answer = http::PlainError(401, "401 Unauthorized");
        answer.SetHeader("WWW-Authenticate", std::string(kBasicChallenge));
        break;
      case BasicAuth::Verdict::Busy:
        // Not a 401: the credentials may well be right, they just wait
        // their turn. A scraper retries at its next interval.
        answer = http::PlainError(503, "503 Service Unavailable: another password check is under way, retry");
        answer.SetHeader("Retry-After", "1");
        break;
    }
    // A deferred answer passes these on to the one it becomes.
    answer.AddMissingHeaders(settings->config.headers);
    return answer;
  };
}

}  // namespace server::web
