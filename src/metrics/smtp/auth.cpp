/*
 * Builds the AUTH PLAIN command, decides beforehand whether it may be sent, and words the error
 * for a challenge.
 */
#include "metrics/smtp/auth.h"

#include "metrics/net/sasl_plain.h"
#include "utils/base64.h"

namespace metrics::smtp {

std::string PlainAuthCommand(std::string_view username, std::string_view password) {
  return "AUTH PLAIN " + net::PlainInitialResponse(username, password);
}

utils::Error CheckPlainAllowed(bool encrypted, std::string_view dialledHost, std::string_view configuredHost) {
  // Tested before the name, so a clear connection to a wrong remote host reports the missing
  // encryption.
  if (!encrypted && !net::ClearTextAllowed(dialledHost)) return utils::Error("unencrypted connection");
  if (dialledHost != configuredHost) return utils::Error("wrong host name");
  return {};
}

utils::Error ChallengeError(std::string_view challenge) {
  // Decoded only to choose the error text; the decoded bytes are dropped.
  if (utils::Result<std::string> decoded = utils::Base64Decode(challenge); !decoded)
    return utils::Error::Wrap("smtp: ", decoded.error());
  return utils::Error("unexpected server challenge");
}

}  // namespace metrics::smtp
