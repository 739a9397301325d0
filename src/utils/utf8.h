#pragma once

#include <string_view>

namespace utils {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or code points
// above U+10FFFF).
bool ValidUtf8(std::string_view s);

}  // namespace utils
