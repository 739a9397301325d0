#pragma once
// One Authentication-Results header field (RFC 8601): which host wrote it
// and the outcome of each check it records. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics::message {

struct AuthResult {
  std::string method;  // lower case, any method version dropped: "spf", "dkim", "dmarc", "arc", ...
  std::string result;  // lower case: "pass", "fail", "softfail", "none", ...
  bool operator==(const AuthResult&) const = default;
};

struct AuthenticationResults {
  // The authserv-id, unquoted. Empty when it can't be read; nothing after
  // it is read then.
  std::string authservId;
  // Every result in the order written (none for "none"). nullopt when the
  // field breaks the syntax after its id: a field read in part could hide
  // the very result that matters, so it gives nothing.
  std::optional<std::vector<AuthResult>> results;
};

// Reads the value of an Authentication-Results field (what follows the
// colon, folded lines joined): the authserv-id, an optional version, then
// "none" or "; method=result" entries with an optional reason and
// properties (smtp.mailfrom=..., header.d=...), comments (nested) and
// quoted strings anywhere the syntax allows blanks or values.
//
// Deliberately more lenient than the grammar where common writers are, as
// none of it changes a result: a ";" after the last entry; property and
// reason values taken up to the next blank, comment or ";" (IPv6 addresses,
// "@domain", signature fragments with "/" or "+"); bytes above ASCII in the
// authserv-id (an internationalised domain). Anything else that breaks the
// grammar -- an entry without "=result", a bare word among the properties,
// a comment or quoted string that never ends -- makes the field malformed.
AuthenticationResults parseAuthenticationResults(std::string_view value);

}  // namespace metrics::message
