/*
 * Turns an EHLO reply into a map from keyword to parameters for later lookups.
 */
#include "metrics/smtp/extensions.h"

namespace metrics::smtp {

Extensions Extensions::FromEhloReply(const Reply& reply) {
  Extensions found;
  // The first line is the server's greeting to us, not an extension.
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string& line = reply.lines[i];
    const std::size_t blank = line.find(' ');
    std::string keyword = line.substr(0, blank);
    std::string parameters = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    // A keyword announced twice keeps the later line's parameters.
    found.byKeyword_.insert_or_assign(std::move(keyword), std::move(parameters));
  }
  return found;
}

// Empty both for an absent keyword and for one without parameters. The view points into the map,
// so it must not outlive this object.
std::string_view Extensions::Parameters(std::string_view keyword) const {
  const auto it = byKeyword_.find(keyword);
  return it == byKeyword_.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace metrics::smtp
