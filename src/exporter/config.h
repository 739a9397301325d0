#pragma once
// The common configuration: log settings, listen address and port, metrics path.

#include <cstdint>
#include <string>

#include "logger/config.h"

namespace exporter {

struct Config {
  logger::Config Logging;
  std::string Address = "127.0.0.1";
  int64_t Port = 8080;
  std::string MetricsPath = "/metrics";
};

}  // namespace exporter
