/*
 * Formats durations, UTC timestamps and ages as short text for people to read.
 */
#include "server/pages/status_format.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "utils/duration.h"

namespace server::pages {

std::string FormatSeconds(double seconds) { return fmt::format("{:.3f} s", seconds); }

std::string FormatUtcMs(int64_t unixMs) {
  // The double modulo keeps the remainder in 0 to 999 before 1970 too: -1 gives 999 ms and second
  // -1, thus 23:59:59.999, where a plain % would give -1.
  const int64_t ms = ((unixMs % 1000) + 1000) % 1000;
  const std::time_t seconds = static_cast<std::time_t>((unixMs - ms) / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d} UTC", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
}

std::string FormatAge(int64_t nowMs, int64_t thenMs) {
  const int64_t seconds = nowMs > thenMs ? (nowMs - thenMs) / 1000 : 0;
  return utils::FormatDuration(std::chrono::seconds(seconds)) + " ago";
}

}  // namespace server::pages
