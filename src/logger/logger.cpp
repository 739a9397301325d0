/*
 * Holds the process-wide logger state and takes each entry from level check to output. Log drops
 * disabled levels before it touches the lock, then formats and writes under it, using the output
 * and form that InitDefaultLog and Init set. When the output reports an error, a note goes to
 * standard error and the caller learns nothing of it.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "logger/line_format.h"

namespace logger {
namespace {

class StderrOutput final : public Output {
 public:
  utils::Error Write(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) return utils::Error(std::string("write /dev/stderr: ") + std::strerror(errno));
      p += n;
      left -= static_cast<size_t>(n);
    }
    return {};
  }
};

struct State {
  std::mutex mu;  // one line at a time, formatting included
  std::shared_ptr<Output> output = std::make_shared<StderrOutput>();
  Form form = Form::KeyValue;
  bool recordCaller = false;
  bool terminal = false;
};

// Being local to the function, the state is built on first use, whatever the order of static
// initialisation.
State& state() {
  static State s;
  return s;
}

std::atomic<Level> currentLevel{Level::Info};

}  // namespace

void InitDefaultLog() {
  {
    // Back to the pre-set-up state, whatever Init did before (tests reuse
    // the process-wide logger).
    State& s = state();
    std::lock_guard lock(s.mu);
    s.output = std::make_shared<StderrOutput>();
    s.form = Form::KeyValue;
    s.recordCaller = false;
    s.terminal = ::isatty(STDERR_FILENO) == 1;
  }
  Init(nullptr, "info");
}

void Init(std::shared_ptr<Output> output, std::string_view level) {
  {
    // The lock must end with this block: the Warnf calls below reach Log, which takes the same
    // non-recursive mutex.
    State& s = state();
    std::lock_guard lock(s.mu);
    if (output) {
      s.recordCaller = true;
      s.form = Form::Template;
      s.output = std::move(output);
    }
  }
  std::string lower(level);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "info") {
    currentLevel = Level::Info;
  } else if (lower == "warn") {
    currentLevel = Level::Warn;
  } else if (lower == "debug") {
    currentLevel = Level::Debug;
  } else {
    // Set before the warnings, so that they pass the level check whatever level was active.
    currentLevel = Level::Warn;
    Warnf("unknown log level: {}, use default level: warn", lower);
    Warnf("support level is [debug,info,warn]");
  }
}

// Lower values are more severe: at Warn (1), Error (0) passes and Info (2) does not.
bool Enabled(Level level) { return level <= currentLevel.load(std::memory_order_relaxed); }

void Log(Level level, std::string_view message, const std::vector<Field>& fields, std::source_location where) {
  if (!Enabled(level)) return;
  State& s = state();
  // Taken before the clock is read, so entries are stamped in the order they are written.
  std::lock_guard lock(s.mu);
  LineInput in{level, message, fields, s.recordCaller ? &where : nullptr, std::chrono::system_clock::now()};
  std::string line = FormatLine(s.form, s.terminal, in);
  if (utils::Error err = s.output->Write(line)) {
    // Written directly because the mutex is still held, and another Log call would block on it.
    std::string note = "Failed to write to log, " + err.Text() + "\n";
    (void)!::write(STDERR_FILENO, note.data(), note.size());
  }
}

}  // namespace logger
