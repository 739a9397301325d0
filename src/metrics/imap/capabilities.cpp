/*
 * Turns a server's announcement into a list of upper-cased words that can be looked up one at a
 * time. FromResponse finds where the list starts, in an untagged response or behind a status code,
 * and leaves the splitting to FromList. Has upper-cases its argument too, so both sides compare in
 * one form.
 */
#include "metrics/imap/capabilities.h"

#include <algorithm>

namespace metrics::imap {
namespace {

std::string upper(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

Capabilities Capabilities::FromList(std::string_view list) {
  Capabilities caps;
  while (!list.empty()) {
    const std::size_t blank = list.find(' ');
    const std::string_view word = list.substr(0, blank);
    if (!word.empty()) caps.names_.push_back(upper(word));
    // For the last word find gives npos, and npos + 1 would wrap to 0: nothing would be removed
    // and the loop would not end.
    list.remove_prefix(blank == std::string_view::npos ? list.size() : blank + 1);
  }
  return caps;
}

std::optional<Capabilities> Capabilities::FromResponse(const Response& response) {
  if (response.kind == ResponseKind::Untagged && response.name == "CAPABILITY") return FromList(response.text);
  if (!response.IsStatus()) return std::nullopt;
  std::string_view code = response.code;
  constexpr std::string_view kCode = "CAPABILITY";
  if (code.size() < kCode.size() || upper(code.substr(0, kCode.size())) != kCode) return std::nullopt;
  code.remove_prefix(kCode.size());
  if (!code.empty() && code.front() != ' ') return std::nullopt;  // another code, "CAPABILITYX"
  return FromList(code);
}

bool Capabilities::Has(std::string_view name) const {
  return std::find(names_.begin(), names_.end(), upper(name)) != names_.end();
}

}  // namespace metrics::imap
