/*
 * Prepares the texts a password may reappear as, once in the constructor, and replaces each of
 * them in every text given to Apply.
 */
#include "metrics/net/secret_mask.h"

#include <algorithm>

#include "metrics/net/sasl_plain.h"
#include "utils/base64.h"
#include "utils/printable.h"

namespace metrics::net {
namespace {

std::string quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes behind the inserted mask, so the mask itself is never searched again.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

SecretMask::SecretMask(std::string_view username, std::string_view password) {
  // An empty form would match at every position and replaceAll would never end.
  if (password.empty()) return;
  std::vector<std::string> plain = {std::string(password), quoted(password), utils::Base64Encode(password),
                                    PlainInitialResponse(username, password)};
  for (const std::string& form : plain) {
    forms_.push_back(form);
    forms_.push_back(utils::Printable(form));
  }
  std::sort(forms_.begin(), forms_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  forms_.erase(std::unique(forms_.begin(), forms_.end()), forms_.end());
}

std::string SecretMask::Apply(std::string text) const {
  for (const std::string& form : forms_) replaceAll(text, form, "***");
  return text;
}

}  // namespace metrics::net
