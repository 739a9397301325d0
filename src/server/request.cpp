#include "server/request.h"

namespace server {

void Request::Fail(int status) {
  ResponseWriter.SetHeader("Content-Type", "text/html");
  ResponseWriter.status = status;
  ResponseWriter.body = Error.Text();
}

Request NewRequest(const http::HttpRequest& request, http::HttpResponse& responseWriter) {
  return {request, responseWriter, {}};
}

http::HttpResponse RunMiddleware(const std::vector<HandlerFunc>& middleware, const http::HttpRequest& request,
                                 const std::function<http::HttpResponse(const http::HttpRequest&)>& next) {
  http::HttpResponse written;
  Request record = NewRequest(request, written);
  for (const HandlerFunc& handle : middleware) {
    handle(record);
    if (record.Error) return written;
  }
  http::HttpResponse answer = next(request);
  // Both write to one answer in effect: what a passing middleware set stays
  // unless the final handler sets the same field (a deferred answer adds
  // them once it is finished).
  answer.AddMissingHeaders(std::move(written.headers));
  return answer;
}

}  // namespace server
