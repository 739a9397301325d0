#pragma once
// Switches the application logger from its pre-set-up state to the rotating
// log file described by the `log` settings.

#include "logger/config.h"
#include "utils/error.h"

namespace logger {

// Reads the size limit, makes the FileRotator (creating the log directory if
// missing) and hands it to Init with the configured level. A size that can't
// be read is logged ("Parsing log size failed: ...", still on standard error)
// and returned, and nothing changes. The file itself is opened at the first line.
utils::Error SetupFromConfig(const Config& config);

}  // namespace logger
