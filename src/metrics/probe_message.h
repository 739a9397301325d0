#pragma once
// The bytes of one probe message. Thread-safe (pure apart from the clock).

#include <string>
#include <string_view>

#include "metrics/config.h"

namespace metrics {

// "From: <From>\r\nTo: <To>\r\nSubject: Mail Probe <token>\r\n\r\nProbe sent at <N>"
// with N the wall-clock nanoseconds since the Unix epoch, read once after the
// header lines are written. From and To go in byte for byte; nothing follows N.
std::string BuildProbeMessage(std::string_view token, const ServerConfig& cfg);

}  // namespace metrics
