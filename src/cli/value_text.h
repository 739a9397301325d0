#pragma once
// Option values from their command-line text. On failure these give nothing
// and, when asked, a message naming the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cli {

// Any decimal number: "12", "+7", "1e3"; a fraction is cut toward zero
// ("-3.9" gives -3). Hexadecimal, "inf" and "nan" are refused.
std::optional<int64_t> ParseInteger(std::string_view text, std::string* error = nullptr);

// The value of --switch=VALUE: 1, t, T, true, True, TRUE and their false forms.
std::optional<bool> ParseSwitchValue(std::string_view text, std::string* error = nullptr);

}  // namespace cli
