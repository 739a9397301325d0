#pragma once
// The whole text of a configuration file, read in one go.

#include <string>

#include "utils/error.h"

namespace utils::yaml {

struct FileText {
  std::string text;
  Error error;           // "open PATH: reason" or "read PATH: reason"
  bool opened = false;   // false: the error came from opening
};

FileText ReadFile(const std::string& path);

}  // namespace utils::yaml
