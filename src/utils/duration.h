#pragma once
// Durations as signed 64-bit nanosecond counts, with the text syntax used in
// the configuration, on the command line and in log lines ("1.5s", "1m0s").

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

using Duration = std::chrono::nanoseconds;

// Parses "300ms", "1.5h", "2h45m", "-1m", "0". Errors name the offending text:
// `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view text);

// "0s", "1.5ms", "2.5s", "1m0s", "1h0m0s", "-1m30s".
std::string FormatDuration(Duration d);

// Seconds as a double: whole seconds plus the signed remainder / 1e9.
double Seconds(Duration d);

}  // namespace utils
