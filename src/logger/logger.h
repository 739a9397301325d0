#pragma once
// The application logger: levelled, process-wide. Key-value lines on standard
// error until setupLog, then template lines into the rotating log file.
// Thread-safe: one lock per line; level checks do not take the lock.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace logger {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// Where finished lines go (standard error, or the FileRotator). One call per line.
class Output {
 public:
  virtual ~Output() = default;
  virtual utils::Error Write(std::string_view line) = 0;
};

// A value of a key-value field. Values of the Other kind (an error, say) are
// left out of template lines.
struct Other {
  std::string text;
};
using FieldValue = std::variant<std::string, bool, int64_t, std::chrono::system_clock::time_point, Other>;
struct Field {
  std::string key;
  FieldValue value;
};

// Pre-set-up state: standard error, key-value form without timestamp, level info.
void InitDefaultLog();
// With an output: template form, caller recorded, lines into `output`. Without
// one (nullptr): output, form and caller recording stay. Then sets the level
// from `level` (case-insensitive), warning about unknown texts.
void Init(std::shared_ptr<Output> output, std::string_view level);

bool Enabled(Level level);
void Log(Level level, std::string_view message, const std::vector<Field>& fields = {},
         std::source_location where = std::source_location::current());

// A format string that also records where the log call stands.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
  fmt::format_string<Args...> text;
  std::source_location where;
};

#define PELLOR_LOGGER_LEVEL_FN(name, level)                                    \
  template <typename... Args>                                                  \
  void name(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {       \
    if (!Enabled(level)) return;                                               \
    Log(level, fmt::format(f.text, std::forward<Args>(args)...), {}, f.where); \
  }
PELLOR_LOGGER_LEVEL_FN(Errorf, Level::Error)
PELLOR_LOGGER_LEVEL_FN(Warnf, Level::Warn)
PELLOR_LOGGER_LEVEL_FN(Infof, Level::Info)
PELLOR_LOGGER_LEVEL_FN(Debugf, Level::Debug)
#undef PELLOR_LOGGER_LEVEL_FN

// Writes the formatted text to standard output without a newline, and logs
// the same text at info level.
template <typename... Args>
void LogOutput(FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
  std::string text = fmt::format(f.text, std::forward<Args>(args)...);
  fmt::print(stdout, "{}", text);
  std::fflush(stdout);
  Log(Level::Info, text, {}, f.where);
}

}  // namespace logger
