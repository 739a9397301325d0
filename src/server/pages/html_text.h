#pragma once
// Outside text (server names, replies, file names, header values) on its way
// into the status pages: the five characters special in HTML text and
// attributes escaped, control characters but tab and line feed, and bytes
// that are not UTF-8, each replaced by U+FFFD. Pure.

#include <string>
#include <string_view>

namespace server::pages {

// Appends `text` escaped, for an element's content or a quoted attribute.
void AppendHtmlText(std::string& out, std::string_view text);

// `text` escaped.
std::string HtmlText(std::string_view text);

}  // namespace server::pages
