/*
 * Copies a message onto a line, rewriting control bytes as visible hex text. A first scan lets a
 * message with nothing to rewrite be appended in one go; otherwise the text is walked byte by
 * byte. Both passes must agree on which bytes need rewriting.
 */
#include "logger/escape_controls.h"

namespace logger {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

bool isC0OrDel(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The second byte of a two-byte UTF-8 sequence starting with 0xC2 that
// encodes U+0080 to U+009F.
bool isC1Tail(unsigned char c) { return c >= 0x80 && c <= 0x9f; }

// The two nibbles index kHex: 0x1b gives 1 and b, hence \x1b.
void appendHex(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

}  // namespace

void AppendEscapingControls(std::string& line, std::string_view message) {
  const auto clean = [&] {
    for (std::size_t i = 0; i < message.size(); ++i) {
      const auto c = static_cast<unsigned char>(message[i]);
      // A final line feed needs no change, but an inner one gets a tab: "a\nb" becomes "a\n\tb".
      if (c == '\n' ? i + 1 < message.size() : isC0OrDel(c)) return false;
      if (c == 0xc2 && i + 1 < message.size() && isC1Tail(static_cast<unsigned char>(message[i + 1]))) return false;
    }
    return true;
  };
  if (clean()) {
    line.append(message);
    return;
  }
  line.reserve(line.size() + message.size() + 16);
  for (std::size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      line.push_back('\n');
      if (i + 1 < message.size()) line.push_back('\t');
    } else if (isC0OrDel(c)) {
      appendHex(line, c);
    } else if (c == 0xc2 && i + 1 < message.size() && isC1Tail(static_cast<unsigned char>(message[i + 1]))) {
      appendHex(line, c);
      // Takes the tail byte along, so the pair C2 9B becomes \xc2\x9b, while C2 A9 is printable
      // and passes through.
      appendHex(line, static_cast<unsigned char>(message[++i]));
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
}

std::string EscapeControls(std::string_view message) {
  std::string out;
  AppendEscapingControls(out, message);
  return out;
}

}  // namespace logger
