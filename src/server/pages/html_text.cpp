/*
 * Escapes text for HTML by walking it one UTF-8 sequence at a time: longer sequences are copied
 * whole, and single bytes go through the switch.
 */
#include "server/pages/html_text.h"

#include "utils/utf8.h"

namespace server::pages {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

void AppendHtmlText(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const size_t len = utils::Utf8SequenceAt(text, i);
    // Skips one byte, not more, so valid text after a bad byte is kept: FF 41 becomes U+FFFD and
    // "A".
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    i += len;
    if (len > 1) {
      out.append(text.substr(i - len, len));
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t':
      case '\n': out.push_back(c); break;
      default:
        // Carriage return ends up here too and is replaced.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += kReplacement;
        else
          out.push_back(c);
    }
  }
}

std::string HtmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendHtmlText(out, text);
  return out;
}

}  // namespace server::pages
