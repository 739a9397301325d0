#pragma once
// Pure formatting of one application-logger line, in either form.

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace logger {

enum class Form { KeyValue, Template };

struct LineInput {
  Level level;
  std::string_view message;
  const std::vector<Field>& fields;
  const std::source_location* caller;  // null when callers are not recorded
  std::chrono::system_clock::time_point time;
};

// The lower-case name used in key-value lines: error, warning, info, debug.
std::string_view LevelName(Level level);

// `terminal` selects the coloured key-value form.
std::string FormatLine(Form form, bool terminal, const LineInput& in);

}  // namespace logger
