#pragma once
// The whole text of a configuration file, read in one go. Only regular
// files are read, and at most kMaxConfigBytes of them: a FIFO would block the
// start for ever and /dev/zero would never end, and neither is a
// configuration anyone meant.

#include <cstddef>
#include <string>

#include "utils/error.h"

namespace utils::yaml {

inline constexpr size_t kMaxConfigBytes = 16 << 20;

struct FileText {
  std::string text;
  Error error;          // "open PATH: reason" or "read PATH: reason"
  bool opened = false;  // false: the error came from opening
};

FileText ReadFile(const std::string& path);

}  // namespace utils::yaml
