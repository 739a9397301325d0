#pragma once
// What a request for a status page asks: the server named in its path, and
// its query. Pure.

#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace server::pages {

inline constexpr std::string_view kStatusPath = "/probes";
inline constexpr std::string_view kServerPathPrefix = "/probes/";

struct StatusQuery {
  bool json = false;     // format=json; format=html or none: the page
  bool refresh = false;  // refresh=1: the page reloads itself every probe interval
};

// `format` (html or json) and `refresh` (0 or 1), each at most once, keys and
// values percent-decoded once. Anything else is refused with the text of
// the 400 answer, which names what was wrong.
utils::Result<StatusQuery> ParseStatusQuery(std::string_view query);

// The server name in a path below kServerPathPrefix, exactly as the path
// has it: the router hands over a path decoded once already, and it is
// decoded no further, so "%2541" names the server "%41". Nullopt for any
// other path, or for an empty name.
std::optional<std::string_view> ServerInPath(std::string_view path);

// The path of `server`'s page, each byte that may not stand in a URL path
// percent-escaped.
std::string ServerPath(std::string_view server);

}  // namespace server::pages
