/*
 * Bytes pile up in one buffer, and Next cuts responses off its front: it finds a line end, has
 * startResponse sort the first line by its opening character, and goes round again while a line
 * announces a literal. The progress within a response is kept in members, so a call that runs out
 * of bytes returns nullopt and the next call resumes where it stopped. Server text goes into error
 * messages through Printable.
 */
#include "metrics/imap/response.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "utils/printable.h"

namespace metrics::imap {
namespace {

using utils::Error;

constexpr std::array<std::string_view, 5> kStatusNames = {"OK", "NO", "BAD", "BYE", "PREAUTH"};

// Unlike std::isdigit, defined for negative chars too, which bytes from 0x80 up are where char is
// signed.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string upper(std::string_view word) {
  std::string out(word);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '.' || c == '_';
}

// A tag is an atom without "+" (RFC 3501's tag rule): printable ASCII other
// than the characters with a meaning of their own.
bool isTagChar(char c) {
  constexpr std::string_view kSpecials = "(){%*\"\\]+";
  // A byte from 0x80 up fails the first comparison where char is signed and the second where it is
  // not.
  return c > 0x20 && c < 0x7f && kSpecials.find(c) == std::string_view::npos;
}

// The word up to the next blank (or the end), cut off the front of `rest`
// together with that one blank.
std::string_view takeWord(std::string_view& rest) {
  const std::size_t blank = rest.find(' ');
  std::string_view word = rest.substr(0, blank);
  // Without a blank, npos + 1 would wrap to 0 and cut nothing, and the loop in SearchNumbers would
  // never end.
  rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
  return word;
}

std::optional<uint32_t> parseNumber(std::string_view digits) {
  // Ten digits are enough for 4294967295, the largest uint32_t, and cannot overflow the 64-bit sum
  // below.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// "[CODE args] text" into code and text; a "[" never closed is plain text.
void splitStatusText(std::string_view rest, Response& out) {
  if (!rest.empty() && rest.front() == '[') {
    // The first "]" ends the code: "[UIDNEXT 5] ready" gives the code "UIDNEXT 5" and the text
    // "ready".
    const std::size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      out.code = std::string(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
  }
  out.text = std::string(rest);
}

// The size a line ending in "{n}" or "{n+}" announces, saturated; nullopt
// when the line does not end in a literal marker.
std::optional<uint64_t> literalMarker(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '+') line.remove_suffix(1);
  // The digits are counted backwards from the end: of "BODY {12+}" the "}" and "+" are gone by
  // now, "12" is counted, and a "{" must stand right before it.
  std::size_t digits = 0;
  while (digits < line.size() && isDigit(line[line.size() - 1 - digits])) ++digits;
  if (digits == 0 || digits == line.size() || line[line.size() - 1 - digits] != '{') return std::nullopt;
  uint64_t value = 0;
  for (char c : line.substr(line.size() - digits)) {
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since a product that wrapped could pass for a small literal. Once
    // at the maximum, the value stays there whatever digits follow.
    value =
        value > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max() : value * 10 + d;
  }
  return value;
}

Error malformed(std::string_view line) { return Error("imap: malformed response line: " + Printable(line)); }

}  // namespace

bool Response::IsStatus() const {
  if (kind == ResponseKind::Tagged) return true;
  // A number rules a status out: "* 4 OK" is not one, so its text is not searched for a code.
  if (kind != ResponseKind::Untagged || number) return false;
  return std::find(kStatusNames.begin(), kStatusNames.end(), name) != kStatusNames.end();
}

std::string Printable(std::string_view text) {
  constexpr std::size_t kShownBytes = 160;
  return utils::Printable(text, kShownBytes);
}

std::string Describe(const Response& response) {
  std::string all = response.kind == ResponseKind::Continuation ? "+" : response.name;
  if (!response.code.empty()) all += " [" + response.code + "]";
  if (!response.text.empty()) all += " " + response.text;
  // Shortened after joining, so the limit holds for the whole description and not for each part.
  return Printable(all);
}

utils::Result<std::vector<uint32_t>> SearchNumbers(const Response& response) {
  if (response.kind != ResponseKind::Untagged || response.name != "SEARCH")
    return Error("imap: not a SEARCH response: " + Describe(response));
  std::vector<uint32_t> numbers;
  std::string_view rest = response.text;
  while (!rest.empty()) {
    const std::string_view word = takeWord(rest);
    if (word.empty()) continue;  // a doubled or trailing blank
    const std::optional<uint32_t> n = parseNumber(word);
    // Message numbers and UIDs start at 1, so 0 is refused too. One bad word fails the whole
    // response, and the numbers before it are dropped.
    if (!n || *n == 0) return Error("imap: not a message number in a SEARCH response: " + Printable(word));
    numbers.push_back(*n);
  }
  return numbers;
}

Error ResponseReader::startResponse(std::string_view line) {
  current_ = Response{};
  // Turned on again only for untagged responses that are not a status. A status text ending in
  // "{5}" is plain text, and taking it for a marker would make Next swallow the bytes of the
  // following responses.
  literalsAllowed_ = false;
  if (line.empty()) return malformed(line);

  if (line.front() == '+') {
    current_.kind = ResponseKind::Continuation;
    line.remove_prefix(1);
    if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    current_.text = std::string(line);
    return {};
  }

  if (line.front() == '*') {
    if (line.size() < 2 || line[1] != ' ') return malformed(line);
    current_.kind = ResponseKind::Untagged;
    std::string_view rest = line.substr(2);
    if (!rest.empty() && isDigit(rest.front())) {
      // "* 4 EXISTS" gives 4 and leaves "EXISTS" in `rest`. A word that starts with a digit must
      // be a number throughout, so "4x" is malformed.
      current_.number = parseNumber(takeWord(rest));
      if (!current_.number) return malformed(line);
    }
    const std::string_view name = takeWord(rest);
    if (name.empty() || !std::all_of(name.begin(), name.end(), isNameChar)) return malformed(line);
    current_.name = upper(name);
    // IsStatus reads kind, number and name, so all three must be set by now.
    if (current_.IsStatus()) {
      splitStatusText(rest, current_);
    } else {
      current_.text = std::string(rest);
      literalsAllowed_ = true;
    }
    return {};
  }

  current_.kind = ResponseKind::Tagged;
  std::string_view rest = line;
  const std::string_view tag = takeWord(rest);
  if (tag.empty() || !std::all_of(tag.begin(), tag.end(), isTagChar)) return malformed(line);
  current_.tag = std::string(tag);
  current_.name = upper(takeWord(rest));
  if (current_.name != "OK" && current_.name != "NO" && current_.name != "BAD") return malformed(line);
  splitStatusText(rest, current_);
  return {};
}

utils::Result<std::optional<Response>> ResponseReader::Next() {
  for (;;) {
    if (inLiteral_) {
      // The literal is taken whole or not at all. The subtraction cannot wrap, because scanned_
      // counts only bytes already in the buffer.
      if (buffer_.size() - scanned_ < literal_) return std::nullopt;
      current_.literals.emplace_back(buffer_, scanned_, literal_);
      scanned_ += literal_;
      inLiteral_ = false;
      continue;
    }

    // The limits are checked the same way whether the line end is already
    // here or not, so the outcome does not depend on how bytes were split.
    const std::size_t eol = buffer_.find('\n', scanned_);
    const std::size_t lineBytes = (eol == std::string::npos ? buffer_.size() : eol) - scanned_;
    // A line with no end yet is measured as far as it has come, so an endless one is refused
    // instead of buffered on and on.
    if (lineBytes > limits_.line) return Error(fmt::format("imap: response line longer than {} bytes", limits_.line));
    if (eol == std::string::npos) return std::nullopt;
    // The buffer starts with the current response, so eol + 1 is its size up to and including this
    // line.
    if (eol + 1 > limits_.response) return Error(fmt::format("imap: response longer than {} bytes", limits_.response));

    std::string_view line(buffer_.data() + scanned_, lineBytes);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!started_) {
      if (Error err = startResponse(line)) return err;
      started_ = true;
    } else {
      // The rest of the response after a literal: "* 1 FETCH (BODY {3}", then "abc", then ")" end
      // up as the text "(BODY {3})" and the literal "abc".
      current_.text.append(line);
    }
    scanned_ = eol + 1;

    if (const std::optional<uint64_t> size = literalsAllowed_ ? literalMarker(line) : std::nullopt) {
      // Must come before the sum below, which a saturated size would wrap round to a small number.
      if (*size > limits_.literal)
        return Error(fmt::format("imap: literal of {} bytes, more than the limit of {}", *size, limits_.literal));
      if (scanned_ + *size > limits_.response)
        return Error(fmt::format("imap: response longer than {} bytes", limits_.response));
      literal_ = static_cast<std::size_t>(*size);
      inLiteral_ = true;
      continue;
    }

    current_.bytes = scanned_;
    // Bytes of the next response that have already arrived move to the front, where scanned_ = 0
    // expects them.
    buffer_.erase(0, scanned_);
    scanned_ = 0;
    started_ = false;
    std::optional<Response> done = std::move(current_);
    current_ = Response{};
    return done;
  }
}

}  // namespace metrics::imap
