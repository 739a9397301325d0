/*
 * Registers the reload option and answers reload requests: anything but POST is refused at once,
 * while a POST gets its answer from the reload's completion callback.
 */
#include "server/lifecycle.h"

namespace server {

LifecycleFlags RegisterLifecycleFlags(cli::Parser& parser) {
  return {.enable =
              parser.Switch("web.enable-lifecycle", 0, "serve POST /-/reload, which reloads the probe configuration")};
}

http::HttpResponse ServeReload(const ReloadFunc& reload, const http::HttpRequest& request) {
  if (request.method != "POST") {
    http::HttpResponse refused = http::PlainError(405, "405 method not allowed: only POST reloads");
    refused.SetHeader("Allow", "POST");
    return refused;
  }
  http::HttpResponse answer;
  // Holds its own copy of reload, since this function may have returned before the deferred step
  // runs.
  answer.deferred = [reload](http::Reply reply) {
    reload([reply = std::move(reply)](const utils::Error& err) {
      reply(err ? http::PlainError(500, err.Text()) : http::PlainError(200, "OK"));
    });
  };
  return answer;
}

}  // namespace server
