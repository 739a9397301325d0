#pragma once
// RFC 4648 Base64, standard alphabet, padded with "=": what SASL PLAIN and
// LOGIN carry, in SMTP and IMAP alike.

#include <string>
#include <string_view>

#include "utils/result.h"

namespace utils {

std::string Base64Encode(std::string_view bytes);

// Strict: the standard alphabet, padding only at the end, length a multiple
// of four. The error names the position: "invalid base64 data at input byte
// 4".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace utils
