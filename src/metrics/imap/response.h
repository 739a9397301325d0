#pragma once
// IMAP server responses: cutting the server's byte stream into tagged and
// untagged responses and continuation requests, literals included. Pure;
// one reader per connection, not thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/imap/limits.h"
#include "utils/error.h"
#include "utils/result.h"

namespace metrics::imap {

enum class ResponseKind {
  Tagged,        // "a1 OK done": the end of the command tagged "a1"
  Untagged,      // "* 4 EXISTS", "* SEARCH 3 7", "* OK [UIDNEXT 5] ..."
  Continuation,  // "+ idling": the server waits for the rest of a command
};

struct Response {
  ResponseKind kind = ResponseKind::Untagged;
  std::string tag;                 // Tagged only
  std::optional<uint32_t> number;  // "* 4 EXISTS": 4
  // Upper-cased. Tagged: OK, NO or BAD. Untagged: the word after "*" and the
  // number (OK, NO, BAD, BYE, PREAUTH, CAPABILITY, SEARCH, EXISTS, FETCH...).
  // Empty for a continuation.
  std::string name;
  // Status responses (OK, NO, BAD, BYE, PREAUTH, tagged or not): the
  // response code between "[" and "]", "CAPABILITY IMAP4rev1 IDLE" say.
  std::string code;
  // What follows the name (and the code) after one blank; for a continuation
  // what follows "+". A literal stays in the text as its "{n}" marker, its
  // bytes go to `literals`; the line ends are gone.
  std::string text;
  std::vector<std::string> literals;
  // What the response took on the wire, line ends and literals included.
  std::size_t bytes = 0;

  bool IsStatus() const;  // OK, NO, BAD, BYE or PREAUTH
};

// "NO [AUTHENTICATIONFAILED] Authentication failed.": the name, the code and
// the text, cut short and with control and non-ASCII bytes escaped, for an
// error message. Server text can be anything; a log line must stay one line.
std::string Describe(const Response& response);
// The same escaping and shortening (utils::Printable, at most 160 bytes) for
// any server text.
std::string Printable(std::string_view text);

// The numbers of a "* SEARCH 3 7" response (UIDs after UID SEARCH), or an
// error naming what is not a number.
utils::Result<std::vector<uint32_t>> SearchNumbers(const Response& response);

struct ReaderLimits {
  std::size_t line = limits::kMaxLineBytes;
  std::size_t literal = limits::kMaxLiteralBytes;
  std::size_t response = limits::kMaxResponseBytes;
};

// Collects bytes as they arrive and hands out complete responses. Lines end
// in CR LF; a bare LF is tolerated. An untagged response other than a status
// response may carry literals: a line ending in "{n}" or "{n+}" is followed
// by exactly n bytes and then the rest of the response. A literal is refused
// as soon as its marker announces it too large, before its bytes arrive, so
// the buffer never grows beyond the limits.
class ResponseReader {
 public:
  explicit ResponseReader(ReaderLimits limits = {}) : limits_(limits) {}

  void Append(std::string_view bytes) { buffer_.append(bytes); }

  // The next complete response cut off the front, nullopt while more bytes
  // are needed, or the error of a malformed line or of a limit passed. The
  // result does not depend on how the bytes were split into Append calls.
  // After an error the stream is out of step: stop reading.
  utils::Result<std::optional<Response>> Next();

  // Bytes received beyond the responses handed out so far.
  bool HasPendingBytes() const { return !buffer_.empty(); }

 private:
  utils::Error startResponse(std::string_view line);

  ReaderLimits limits_;
  std::string buffer_;       // starts with the response being cut
  std::size_t scanned_ = 0;  // bytes of buffer_ taken into current_ so far
  std::size_t literal_ = 0;  // bytes of the literal being waited for
  bool inLiteral_ = false;
  bool started_ = false;  // current_ holds the first line of a response
  bool literalsAllowed_ = false;
  Response current_;
};

}  // namespace metrics::imap
