#include "server/pages/healthz.h"

#include <fmt/format.h>

#include "logger/logger.h"
#include "utils/utf8.h"

namespace server::pages {
namespace {

// Length of the UTF-8 sequence a lead byte announces; 0 for a byte that
// cannot start one.
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    size_t len = SequenceLength(c);
    std::string_view seq = s.substr(i, len);
    if (len == 0 || seq.size() < len || !utils::ValidUtf8(seq)) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators end JavaScript strings: escape them too.
    if (seq == "\xE2\x80\xA8")
      out += "\\u2028";
    else if (seq == "\xE2\x80\xA9")
      out += "\\u2029";
    else
      out += seq;
    i += len;
  }
  out.push_back('"');
}

std::vector<logger::Field> RequestFields(std::string_view method, std::string_view path, const utils::Error& error) {
  return {{"method", std::string(method)}, {"path", std::string(path)}, {"error", logger::Other{error.Text()}}};
}

}  // namespace

utils::Result<std::string> encodeHealthz(const healthzResponse& response) {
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
    return http::PlainError(500, "Internal Server Error");
  }
  response.body = *std::move(encoded);
  // The status line may be out already when sending fails: all that is left
  // is to say so in the log.
  response.onWriteFailure = [method = request.method, path = request.path](const utils::Error& error) {
    logHealthzWriteFailure(method, path, error);
  };
  return response;
}

void logHealthzWriteFailure(std::string_view method, std::string_view path, const utils::Error& error) {
  logger::Log(logger::Level::Error, "Failed to write healthz response to client", RequestFields(method, path, error));
}

}  // namespace server::pages
