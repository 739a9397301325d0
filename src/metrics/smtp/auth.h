#pragma once
// AUTH PLAIN: when the client may use it, what it sends, and what a
// challenge in reply means. Pure.

#include <string>
#include <string_view>

#include "utils/error.h"

namespace metrics::smtp {

// "AUTH PLAIN " and the SASL PLAIN initial response (net/sasl_plain.h). The
// result carries the password: it must only ever go to the socket.
std::string PlainAuthCommand(std::string_view username, std::string_view password);

// The client's own refusals before anything is sent: a connection that is
// not encrypted to a host other than "localhost", "127.0.0.1" or "::1" gives
// "unencrypted connection"; a dialled host other than the configured one
// gives "wrong host name". Empty when PLAIN may go ahead.
utils::Error CheckPlainAllowed(bool encrypted, std::string_view dialledHost, std::string_view configuredHost);

// The error for a 334 reply to AUTH PLAIN, which sends everything at once and
// expects no challenge: "unexpected server challenge", or the decoder's
// error when the challenge is not valid Base64 ("smtp: invalid base64 data
// at input byte 3").
utils::Error ChallengeError(std::string_view challenge);

}  // namespace metrics::smtp
