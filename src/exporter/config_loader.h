#pragma once
// The two readings of the configuration file done at set-up: the common
// configuration (never fails; problems are logged) and the scrape settings.

#include <string>

#include "config/settings.h"
#include "exporter/config.h"
#include "utils/error.h"

namespace exporter {

// Log level debug, log file /var/log/exporter.log of at most 10MB kept for
// 168h, listening on 127.0.0.1:8080, metrics at /metrics.
Config DefaultConfig();

// Overlays the file's common configuration on `config`: present keys replace
// their fields, others stay. A file that can't be read or decoded is logged
// ("Use default config") and start-up goes on; a wrongly typed value is
// reported after the other keys have taken effect, a syntax error changes
// nothing.
void LoadCommonConfig(const std::string& path, Config& config);

// Decodes the scrape settings from the file into `settings`. A missing file
// is logged and not an error; one that can't be opened is logged and
// returned; an empty file gives the error "EOF"; a decoding error is returned.
utils::Error Unpack(const std::string& path, config::Settings& settings);

}  // namespace exporter
