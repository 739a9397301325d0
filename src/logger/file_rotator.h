#pragma once
// The log file once the logger is set up: appends each line to the current
// file and, before a write, rotates it when it grew past the size limit or got
// older than the age limit. Keeps the current file and base.1 (newest) to
// base.4 (oldest).
//
// Not thread-safe on its own: the application logger's per-line lock is what
// serialises writes and rotations.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "utils/duration.h"
#include "utils/error.h"
#include "utils/result.h"

namespace logger {

class FileRotator final : public Output {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  FileRotator(std::string basePath, int64_t maxSize, utils::Duration maxAge);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // One log line: opens the file if needed, rotates if a limit is passed,
  // appends; gives the bytes written. Every failure comes back as the error,
  // and the line (or what was left of it) is then lost.
  utils::Result<size_t> WriteLine(std::string_view line);
  utils::Error Write(std::string_view line) override { return WriteLine(line).error(); }

  // Closes the current file, if any; a later write opens it again.
  utils::Error Close();

  // For tests: the source of "now" used for the age of the current file.
  void SetClock(Clock clock) { now_ = std::move(clock); }

 private:
  // "<base>.<n>", the n-th most recent rotated file.
  std::string getLogPath(int n) const;
  utils::Error setupCurrent();
  bool shouldRotate() const;
  utils::Error rotate();
  utils::Error createCurrent();
  void closeCurrent();

  std::string basePath_;
  int64_t maxSize_;
  utils::Duration maxAge_;
  int current_ = -1;  // file descriptor, -1 when none is open
  int64_t size_ = 0;
  std::chrono::system_clock::time_point startTime_{};
  int keepFiles_ = 5;
  Clock now_ = [] { return std::chrono::system_clock::now(); };
};

// Makes sure the directory of `path` exists (created with parents, 0755,
// failures ignored: every write will then report the real problem).
std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize, utils::Duration maxAge);

}  // namespace logger
