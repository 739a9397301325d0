/*
 * Writes a JSON string in one pass: bytes below 0x80 are handled singly, longer UTF-8 sequences as
 * a unit.
 */
#include "server/pages/json_text.h"

#include "utils/utf8.h"

namespace server::pages {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    const size_t len = utils::Utf8SequenceAt(s, i);
    if (len == 0) {
      out += "\\ufffd";
      // Steps over one byte so that decoding resumes at the very next one.
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, len);
    // Line and paragraph separators end JavaScript strings: escape them too.
    if (seq == "\xE2\x80\xA8")
      out += "\\u2028";
    else if (seq == "\xE2\x80\xA9")
      out += "\\u2029";
    else
      out += seq;
    i += len;
  }
  out.push_back('"');
}

}  // namespace server::pages
