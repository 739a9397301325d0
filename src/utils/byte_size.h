#pragma once
// Human-readable byte sizes ("10MB", "1.5 GiB", "1,024"), as written for the
// log file's size limit. Units count in powers of 1000 (k, m, g, t, p, e, with
// or without "b") or of 1024 (ki, mi, ... with or without "b"), any letter case.

#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace utils {

// The product is cut toward zero to whole bytes. The error is one of: the
// number reader's (`strconv.ParseFloat: parsing "": invalid syntax`),
// "unhandled size name: <unit>" or "too large: <text>" (2^64 bytes or more).
Result<uint64_t> ParseByteSize(std::string_view text);

}  // namespace utils
