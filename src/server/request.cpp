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
  // unless the final handler sets the same field.
  auto keep = [](http::HeaderList& set, http::HttpResponse& into) {
    for (auto& [name, value] : set)
      if (into.Header(name).empty()) into.headers.emplace_back(std::move(name), std::move(value));
  };
  if (written.headers.empty()) return answer;
  if (!answer.deferred) {
    keep(written.headers, answer);
    return answer;
  }
  // A deferred answer gets them once it is finished.
  answer.deferred = [inner = std::move(answer.deferred), set = std::move(written.headers),
                     keep](http::AnswerCompletion complete) {
    inner([set, keep, complete = std::move(complete)](http::HttpResponse finished) mutable {
      keep(set, finished);
      complete(std::move(finished));
    });
  };
  return answer;
}

}  // namespace server
