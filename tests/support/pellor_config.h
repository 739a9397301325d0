#pragma once
// Configuration files for process tests: one YAML text serves as both the
// common configuration (--config) and the probe configuration (fixed path).

#include <string>
#include <vector>

namespace testsupport {

struct ProbeServer {
  std::string name;
  std::string smtpHost = "127.0.0.1";
  int smtpPort = 1;
  std::string from = "probe@example.test";
  std::string to = "probe@example.test";
  std::string maildir;
  std::string extra;  // more YAML keys of this entry, each line indented by 4
};

struct PellorConfig {
  int port = 0;
  std::string logPath;
  std::string level = "debug";
  std::string metricsPath = "/metrics";
  std::string interval = "1h";
  std::string timeout = "5s";
  std::vector<ProbeServer> servers;
  std::string extra;  // more top-level YAML

  std::string Yaml() const;
};

}  // namespace testsupport
