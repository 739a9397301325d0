/*
 * Encodes a user name and password for SASL PLAIN, and decides by exact text which hosts may
 * receive a password unencrypted.
 */
#include "metrics/net/sasl_plain.h"

#include "utils/base64.h"

namespace metrics::net {

std::string PlainInitialResponse(std::string_view username, std::string_view password) {
  std::string credentials;
  // Pushed as a char: appending the literal "\0" would add nothing.
  credentials.push_back('\0');
  credentials += username;
  credentials.push_back('\0');
  credentials += password;
  return utils::Base64Encode(credentials);
}

bool ClearTextAllowed(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

}  // namespace metrics::net
