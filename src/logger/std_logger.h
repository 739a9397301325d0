#pragma once
// The plain standard logger: level-less lines on standard error with a local
// "YYYY/MM/DD HH:MM:SS " prefix, one write per line. Used by the probing code.
// Thread-safe.

#include <fmt/format.h>

#include <string_view>

namespace logger {

void PrintLine(std::string_view message);
[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  PrintLine(fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace logger
