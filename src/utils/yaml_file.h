#pragma once
// The whole text of a configuration file, read in one go.

#include <string>

#include "utils/error.h"

namespace utils::yaml {

// Errors read "open PATH: reason" or "read PATH: reason".
Error ReadFile(const std::string& path, std::string& text);

}  // namespace utils::yaml
