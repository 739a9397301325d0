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

// The template form's layout; two blanks between the time and the caller.
inline constexpr std::string_view kLineTemplate = "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

struct LineInput {
  Level level;
  std::string_view message;
  const std::vector<Field>& fields;
  const std::source_location* caller;  // null when callers are not recorded
  std::chrono::system_clock::time_point time;
};

// The lower-case name used in key-value lines: error, warning, info, debug.
std::string_view LevelName(Level level);

// Key-value form: level=... msg=... and fields sorted by key, values quoted
// when needed; `terminal` selects its coloured variant. Template form: the
// layout above, with the time in local RFC 3339 and fields that are text,
// time, bool or integer (others are left out).
std::string FormatLine(Form form, bool terminal, const LineInput& in);

}  // namespace logger
