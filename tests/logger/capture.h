#pragma once
// Test helpers: an Output that keeps every line, and a capture of standard error.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace loggertest {

class CaptureOutput : public logger::Output {
 public:
  utils::Error Write(std::string_view line) override {
    // Two writers inside at once would mean lines can interleave.
    if (inside_.exchange(true)) overlapped_ = true;
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    inside_ = false;
    return failWith_.empty() ? utils::Error() : utils::Error(failWith_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Overlapped() const { return overlapped_; }
  void FailWith(std::string text) { failWith_ = std::move(text); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<bool> inside_{false}, overlapped_{false};
  std::string failWith_;
};

// Sends file descriptor 2 to a temporary file until Take() or destruction.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    const char* base = std::getenv("TMPDIR");
    path_ = std::string(base ? base : "/tmp") + "/pellor-stderr.XXXXXX";
    int fd = ::mkstemp(path_.data());
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Take(); }
  std::string Take() {
    if (saved_ < 0) return text_;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
    if (FILE* f = std::fopen(path_.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text_.append(buf, n);
      std::fclose(f);
    }
    ::unlink(path_.c_str());
    return text_;
  }

 private:
  std::string path_, text_;
  int saved_ = -1;
};

}  // namespace loggertest
