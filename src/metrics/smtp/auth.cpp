#include "metrics/smtp/auth.h"

#include "utils/base64.h"

namespace metrics::smtp {

std::string PlainAuthCommand(std::string_view username, std::string_view password) {
  std::string credentials;
  credentials.push_back('\0');
  credentials += username;
  credentials.push_back('\0');
  credentials += password;
  return "AUTH PLAIN " + utils::Base64Encode(credentials);
}

utils::Error CheckPlainAllowed(bool encrypted, std::string_view dialledHost, std::string_view configuredHost) {
  const bool local = dialledHost == "localhost" || dialledHost == "127.0.0.1" || dialledHost == "::1";
  if (!encrypted && !local) return utils::Error("unencrypted connection");
  if (dialledHost != configuredHost) return utils::Error("wrong host name");
  return {};
}

utils::Error ChallengeError(std::string_view challenge) {
  if (utils::Result<std::string> decoded = utils::Base64Decode(challenge); !decoded)
    return utils::Error::Wrap("smtp: ", decoded.error());
  return utils::Error("unexpected server challenge");
}

}  // namespace metrics::smtp
