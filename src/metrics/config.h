#pragma once
// The probe configuration, always read from the fixed path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/config_path.h"
#include "utils/duration.h"

namespace metrics {

namespace smtp {
enum class TlsPolicy;  // smtp/client.h
}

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
  // How submissions use TLS: "starttls" (also when empty), "require" or
  // "implicit"; ValidateConfig refuses anything else.
  std::string Tls;
  // The receiving host's id in Authentication-Results; empty: none are read.
  // Only used with ExtendedMetrics.
  std::string AuthservId;
};

struct Config {
  utils::Duration Interval{0};
  utils::Duration Timeout{0};
  bool DisableDeletion = false;
  // Also publish the extended metric set (extended_metrics.h).
  bool ExtendedMetrics = false;
  std::vector<ServerConfig> Servers;
};

// The policy a `tls` value names; nullopt when it names none.
std::optional<smtp::TlsPolicy> ParseTlsPolicy(std::string_view text);

// The values a `tls` key may take, for error texts.
inline constexpr const char* kTlsValues = "starttls, require or implicit";

}  // namespace metrics
