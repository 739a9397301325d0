#pragma once
// Reading the probe configuration.

#include <string>

#include "metrics/config.h"
#include "utils/result.h"

namespace metrics {

// Reads and decodes the probe configuration at `path` into a fresh record
// (absent keys stay zero, unknown keys are passed over), given only when all
// of it decoded. Errors read "error reading config: ..." or "error parsing
// config: ...". An empty file is an empty configuration.
utils::Result<Config> loadConfig(const std::string& path);

// How the line that tells of a failed load begins, at the start and at a
// reload alike.
inline constexpr const char* kLoadFailed = "Failed to load config: ";

}  // namespace metrics
