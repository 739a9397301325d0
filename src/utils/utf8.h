#pragma once

#include <cstddef>
#include <string_view>

namespace utils {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or code points
// above U+10FFFF).
bool ValidUtf8(std::string_view s);

// The length of the well-formed UTF-8 sequence that starts at s[at] (1 for
// ASCII), or 0 when none does there: for writers that replace what is not
// UTF-8 and keep the rest.
size_t Utf8SequenceAt(std::string_view s, size_t at);

}  // namespace utils
