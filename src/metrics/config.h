#pragma once
// The probe configuration, always read from the fixed path.

#include <cstdint>
#include <string>
#include <vector>

#include "exporter/config_path.h"
#include "utils/duration.h"

namespace metrics {

// The fixed path of the probe configuration; the `config` option does not change it.
inline constexpr const char* kProbeConfigPath = exporter::kDefaultConfigFile;

struct ServerConfig {
  std::string Name;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string Username;
  std::string Password;
  std::string From;
  std::string To;
  std::string MaildirPath;
  int64_t MaxRetries = 0;
  std::string Retrydelay;  // duration text, parsed when used
};

struct Config {
  utils::Duration Interval{0};
  utils::Duration Timeout{0};
  bool DisableDeletion = false;
  std::vector<ServerConfig> Servers;
};

}  // namespace metrics
