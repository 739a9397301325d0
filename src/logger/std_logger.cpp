#include "logger/std_logger.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "logger/escape_controls.h"

namespace logger {

void PrintLine(std::string_view message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // Sized once: a check's line can list thousands of paths.
  line.reserve(line.size() + message.size() + 1);
  // Messages carry server replies and file names: confined to this entry.
  AppendEscapingControls(line, message);
  if (line.back() != '\n') line.push_back('\n');
  // One write per line so concurrent tasks never interleave inside a line.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void FatalLine(std::string_view message) {
  PrintLine(message);
  std::exit(1);
}

}  // namespace logger
