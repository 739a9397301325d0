#pragma once
// Option values from their command-line text. Errors name the text.

#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace cli {

// Any decimal number: "12", "+7", "1e3"; a fraction is cut toward zero
// ("-3.9" gives -3). Hexadecimal, "inf" and "nan" are refused.
utils::Result<int64_t> ParseInteger(std::string_view text);

// The value of --switch=VALUE: 1, t, T, true, True, TRUE and their false forms.
utils::Result<bool> ParseSwitchValue(std::string_view text);

}  // namespace cli
