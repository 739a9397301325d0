/*
 * Reads the status pages' query strings and converts between server names and their paths. Parsing
 * is strict: an unknown, repeated or malformed parameter gives an error whose text names the
 * problem, with request text passed through shown() first. ServerPath() builds the links that
 * ServerInPath() takes apart.
 */
#include "server/pages/status_request.h"

#include <fmt/format.h>

#include "server/http/request_target.h"
#include "utils/printable.h"

namespace server::pages {
namespace {

// Outside text in the 400 answer: short and on one line.
constexpr size_t kShownBytes = 64;

std::optional<std::string> decoded(std::string_view in) {
  std::string out;
  if (!http::PercentDecode(in, out)) return std::nullopt;
  return out;
}

std::string shown(std::string_view text) { return utils::Printable(text, kShownBytes); }

}  // namespace

// Takes one part off the front of the query per round until none is left. An empty query keeps
// StatusQuery's defaults, and the seen flags reject a repeat even when both values agree.
utils::Result<StatusQuery> ParseStatusQuery(std::string_view query) {
  StatusQuery parsed;
  bool formatSeen = false, refreshSeen = false;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Stray separators are harmless: "&format=json&" parses like "format=json".
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its value. A
    // part without "=" is all key with an empty value, so a bare "refresh" is refused as neither 0
    // nor 1.
    const std::optional<std::string> key = decoded(part.substr(0, eq));
    const std::optional<std::string> value =
        decoded(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) return utils::Error(fmt::format("bad query: broken percent-escape in \"{}\"", shown(part)));
    if (*key == "format") {
      if (formatSeen) return utils::Error("bad query: format is given twice");
      formatSeen = true;
      if (*value != "html" && *value != "json")
        return utils::Error(fmt::format("bad query: format must be html or json, got \"{}\"", shown(*value)));
      parsed.json = *value == "json";
    } else if (*key == "refresh") {
      if (refreshSeen) return utils::Error("bad query: refresh is given twice");
      refreshSeen = true;
      if (*value != "0" && *value != "1")
        return utils::Error(fmt::format("bad query: refresh must be 0 or 1, got \"{}\"", shown(*value)));
      parsed.refresh = *value == "1";
    } else {
      return utils::Error(
          fmt::format("bad query: unknown parameter \"{}\"; the status pages take format and refresh", shown(*key)));
    }
  }
  return parsed;
}

// The bare prefix names no server and gives nullopt. The result is not decoded and points into the
// caller's path, which must outlive it.
std::optional<std::string_view> ServerInPath(std::string_view path) {
  if (!path.starts_with(kServerPathPrefix) || path.size() == kServerPathPrefix.size()) return std::nullopt;
  return path.substr(kServerPathPrefix.size());
}

std::string ServerPath(std::string_view server) { return std::string(kServerPathPrefix) + http::EscapePath(server); }

}  // namespace server::pages
