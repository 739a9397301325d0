#pragma once
// RFC 4648 Base64, standard alphabet, padded with "=": what SASL PLAIN and
// LOGIN carry, in SMTP and IMAP alike.

#include <string>
#include <string_view>

namespace utils {

std::string Base64Encode(std::string_view bytes);

}  // namespace utils
