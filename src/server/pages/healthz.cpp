/*
 * Builds the health answer: HealthzResponse fills in the message, hands it to the encoder and
 * either returns the JSON or logs and answers 500. The response also carries a callback that logs
 * a later sending failure; both log lines take their fields from RequestFields.
 */
#include "server/pages/healthz.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "server/pages/json_text.h"

namespace server::pages {
namespace {

std::vector<logger::Field> RequestFields(std::string_view method, std::string_view path, const utils::Error& error) {
  return {{"method", std::string(method)}, {"path", std::string(path)}, {"error", logger::Other{error.Text()}}};
}

}  // namespace

utils::Result<std::string> encodeHealthz(const healthzResponse& response) {
  // Braces and keys are fixed text, so just the two values go through AppendJsonString, which adds
  // their quotes.
  std::string out = "{\"status\":";
  AppendJsonString(out, response.Status);
  out += ",\"message\":";
  AppendJsonString(out, response.Message);
  out += "}\n";
  return out;
}

http::HttpResponse HealthzResponse(std::string_view name, const http::HttpRequest& request,
                                   const HealthzEncoder& encode) {
  healthzResponse body{"ok", fmt::format("{} is running normally.", name)};
  http::HttpResponse response;
  response.SetHeader("Content-Type", "application/json");
  utils::Result<std::string> encoded = encode(body);
  if (!encoded) {
    logger::Log(logger::Level::Error, "Failed to encode healthz response",
                RequestFields(request.method, request.path, encoded.error()));
    // A fresh response, so the JSON content type set above is not carried into the error.
    return http::PlainError(500, "Internal Server Error");
  }
  response.body = *std::move(encoded);
  // The status line may be out already when sending fails: all that is left
  // is to say so in the log.
  response.onWriteFailure = [method = request.method, path = request.path](const utils::Error& error) {
    // Method and path are captured by value because request is a reference that may be gone by
    // now.
    logHealthzWriteFailure(method, path, error);
  };
  return response;
}

void logHealthzWriteFailure(std::string_view method, std::string_view path, const utils::Error& error) {
  logger::Log(logger::Level::Error, "Failed to write healthz response to client", RequestFields(method, path, error));
}

}  // namespace server::pages
