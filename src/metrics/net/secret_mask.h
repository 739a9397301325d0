#pragma once
// Servers echo what they were sent: a 535 that quotes "AUTH PLAIN <Base64>",
// a BAD that quotes the LOGIN line with the password in its quoted form. Every
// error text of a client that holds a password passes through one of these
// before it is logged or kept anywhere. Pure.

#include <string>
#include <string_view>
#include <vector>

namespace metrics::net {

class SecretMask {
 public:
  SecretMask() = default;
  // Masks every form in which `password` can come back: as it is, quoted
  // (`"` and `\` escaped with `\`), Base64, as the SASL PLAIN initial
  // response with `username`, and each of those hex-escaped as error texts
  // show server text. An empty password masks nothing.
  SecretMask(std::string_view username, std::string_view password);

  // `text` with each occurrence of a form replaced by "***".
  std::string Apply(std::string text) const;

 private:
  std::vector<std::string> forms_;  // longest first, so no form is left half-masked by a shorter one
};

}  // namespace metrics::net
