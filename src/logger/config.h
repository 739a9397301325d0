#pragma once
// Log settings, the value of the `log` key of the configuration file.

#include <string>

#include "utils/duration.h"

namespace logger {

struct Config {
  std::string Level = "debug";
  std::string LogPath = "/var/log/exporter.log";
  std::string MaxSize = "10MB";
  utils::Duration MaxAge = std::chrono::hours(168);
};

}  // namespace logger
