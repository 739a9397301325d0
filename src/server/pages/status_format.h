#pragma once
// How the status pages write times and durations. Pure.

#include <cstdint>
#include <string>

namespace server::pages {

// "0.503 s".
std::string FormatSeconds(double seconds);

// "2025-03-01 12:00:05.123 UTC", from Unix milliseconds.
std::string FormatUtcMs(int64_t unixMs);

// How long before `nowMs` `thenMs` was, to the second: "42s ago", "1h2m3s ago"
// ("0s ago" for a time not before now).
std::string FormatAge(int64_t nowMs, int64_t thenMs);

}  // namespace server::pages
