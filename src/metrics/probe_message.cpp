/*
 * Builds the mail in one string, appending the body after the headers are formatted.
 */
#include "metrics/probe_message.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

namespace metrics {

std::string BuildProbeMessage(std::string_view token, const ServerConfig& cfg) {
  std::string message = fmt::format("From: {}\r\nTo: {}\r\nSubject: Mail Probe {}\r\n", cfg.From, cfg.To, token);
  // The clock is read after the header lines, once.
  const int64_t sentAt =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The leading CRLF follows the Subject line's own, making the empty line that ends the headers.
  fmt::format_to(std::back_inserter(message), "\r\nProbe sent at {}", sentAt);
  return message;
}

}  // namespace metrics
