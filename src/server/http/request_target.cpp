/*
 * Converts between the escaped text of a URL and the plain path the routes compare, and escapes
 * text for HTML. Reading separates the query first and decodes only the path; writing works byte
 * by byte.
 */
#include "server/http/request_target.h"

namespace server::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// `out` is cleared first, so `in` must not view it. After a false return it holds what was decoded
// before the broken escape.
bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Two more characters must follow: "%4" fails here, while "%41" gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= in.size()) return false;
    int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the digits, so decoded output is not read again: "%2541" becomes "%41", not "A".
    i += 2;
  }
  return true;
}

namespace {

// "%" and "?" are not kept, so a path that holds them once decoded does not turn into an escape or
// a query when written back.
bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

}  // namespace

bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
  query.clear();
  if (target == "*") {
    path = "*";
    return true;
  }
  std::string_view rest = target;
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    rest.remove_prefix(scheme + 3);
    size_t pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  // Cut before decoding, so an escaped "?" stays in the path: "/p%3Fx?q=1" gives path "/p?x" and
  // query "q=1".
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return PercentDecode(rest, path);
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned, so that c >> 4 stays within 0..15 for bytes from 0x80 up: 0xE9 becomes "%E9".
  for (unsigned char c : path) {
    if (keptInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// One pass over the input, so the "&" of an entity just written is not escaped again.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace server::http
