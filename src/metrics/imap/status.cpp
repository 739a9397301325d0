/*
 * A STATUS text is eaten from the left: takeFolder cuts off the folder name, then ParseStatus
 * walks the pairs of item and number between the parentheses. Blanks or parentheses in a quoted
 * name cannot upset the pairs, as the name is gone before they are read. A count too large for 32
 * bits is left unset, while a value that is not a number fails the whole response.
 */
#include "metrics/imap/status.h"

#include <limits>
#include <string_view>

namespace metrics::imap {
namespace {

using utils::Error;

Error unreadable(const Response& response) { return Error("imap: unreadable STATUS response: " + Describe(response)); }

// The mailbox name at the front of `rest`, cut off with the blank after it:
// a quoted string (with its escapes undone), the marker of the response's
// first literal, or an atom.
std::optional<std::string> takeFolder(std::string_view& rest, const Response& response) {
  std::string name;
  if (!rest.empty() && rest.front() == '"') {
    std::size_t i = 1;
    for (; i < rest.size() && rest[i] != '"'; ++i) {
      // The character after a backslash is taken as it is, so an escaped quote does not end the
      // name: "a\"b" is read as a"b.
      if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
      name += rest[i];
    }
    if (i >= rest.size()) return std::nullopt;
    rest.remove_prefix(i + 1);
  } else if (!rest.empty() && rest.front() == '{') {
    const std::size_t close = rest.find('}');
    // The name comes first in the text, so its marker belongs to the first literal. The bytes are
    // taken from there, and the number in the marker is not looked at.
    if (close == std::string_view::npos || response.literals.empty()) return std::nullopt;
    name = response.literals.front();
    rest.remove_prefix(close + 1);
  } else {
    const std::size_t end = rest.find(' ');
    if (end == 0 || end == std::string_view::npos) return std::nullopt;
    name = std::string(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // Holds for all three forms: a quoted name directly followed by "(" is refused.
  if (rest.empty() || rest.front() != ' ') return std::nullopt;
  rest.remove_prefix(1);
  return name;
}

// Up to 63 bits, as HIGHESTMODSEQ (RFC 7162) may be.
std::optional<uint64_t> number(std::string_view digits) {
  // Nineteen digits stay below 10^19, which fits in 64 bits, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

std::optional<uint32_t> count(uint64_t value) {
  // A plain cast would turn 4294967296 into 0, a believable but wrong count.
  if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// `upper` must already be in upper case; only the letters of `word` are folded.
bool sameWord(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((word[i] >= 'a' && word[i] <= 'z' ? static_cast<char>(word[i] - 'a' + 'A') : word[i]) != upper[i]) return false;
  return true;
}

}  // namespace

bool SameFolder(const std::string& a, const std::string& b) {
  return a == b || (sameWord(a, "INBOX") && sameWord(b, "INBOX"));
}

utils::Result<FolderStatus> ParseStatus(const Response& response) {
  if (response.kind != ResponseKind::Untagged || response.name != "STATUS") return unreadable(response);
  std::string_view rest = response.text;
  FolderStatus status;
  std::optional<std::string> folder = takeFolder(rest, response);
  if (!folder) return unreadable(response);
  status.folder = std::move(*folder);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return unreadable(response);
  // "()" leaves nothing here, which is valid: both counts stay unset.
  rest = rest.substr(1, rest.size() - 2);
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return unreadable(response);
    const std::string_view item = rest.substr(0, blank);
    rest.remove_prefix(blank + 1);
    const std::size_t end = rest.find(' ');
    // With "MESSAGES 3 UIDNEXT 9" the first round reads 3 and leaves "UIDNEXT 9"; in the last
    // round `end` is npos and substr takes all that is left.
    const std::optional<uint64_t> value = number(rest.substr(0, end));
    if (!value) return unreadable(response);  // RFC 3501's STATUS items are numbers, and so are its extensions'
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (sameWord(item, "MESSAGES")) status.messages = count(*value);
    if (sameWord(item, "UIDNEXT")) status.uidNext = count(*value);
  }
  return status;
}

}  // namespace metrics::imap
