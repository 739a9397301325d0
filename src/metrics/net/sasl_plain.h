#pragma once
// SASL PLAIN as both mail clients send it (SMTP's AUTH PLAIN, IMAP's
// AUTHENTICATE PLAIN), and the one rule for when a password may travel over
// a connection that is not encrypted. Pure.

#include <string>
#include <string_view>

namespace metrics::net {

// The PLAIN initial response (RFC 4616): Base64 of "\0" user "\0" password,
// with an empty authorisation identity. Holds the password: it only ever
// goes to the socket.
std::string PlainInitialResponse(std::string_view username, std::string_view password);

// Whether a password may go unencrypted to `host`, as dialled: only to this
// machine, named exactly "localhost", "127.0.0.1" or "::1". No other name or
// address counts, however it resolves: a name can be made to point anywhere.
bool ClearTextAllowed(std::string_view host);

}  // namespace metrics::net
