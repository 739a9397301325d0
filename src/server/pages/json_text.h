#pragma once
// JSON string literals for the pages' answers (RFC 8259): quotes, backslash
// and control characters escaped (\n, \t ... or \u00XX), and besides "<",
// ">", "&", U+2028 and U+2029 as \u escapes, so the text stays inert inside
// HTML or a script; bytes that are not UTF-8 become U+FFFD. Pure.

#include <string>
#include <string_view>

namespace server::pages {

// Appends `text` as a JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace server::pages
