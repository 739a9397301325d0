#pragma once
// Reading a request target into the path the routes see, and writing a path
// back into a URL. No Beast here.

#include <string>
#include <string_view>

namespace server::http {

// Splits `target` ("/p?q", "http://host/p?q" or "*") into its path, with
// percent-escapes decoded, and its raw query (without the "?"). False for a
// target that is no request URI or holds a broken escape.
bool SplitTarget(std::string_view target, std::string& path, std::string& query);

// `in` with each "%XX" decoded, once, into `out`; false for a broken escape.
bool PercentDecode(std::string_view in, std::string& out);

// Percent-escapes every byte that may not stand as it is in a URL path.
std::string EscapePath(std::string_view path);

// Escapes the five characters that are special in HTML text and attributes.
std::string HtmlEscape(std::string_view text);

}  // namespace server::http
