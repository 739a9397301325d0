#pragma once
// SMTP replies: cutting the server's byte stream into replies, and the error
// text of a refused one. Pure; one reader per connection, not thread-safe.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/net/secret_mask.h"
#include "metrics/smtp/limits.h"
#include "utils/error.h"
#include "utils/result.h"

namespace metrics::smtp {

struct Reply {
  int code = 0;
  // The text of every line, without code, separator and line end.
  std::vector<std::string> lines;

  // The lines joined by "\n".
  std::string Text() const;
};

// "%03d %s": the code, a blank and Text(). What a refused step returns.
utils::Error ReplyError(const Reply& reply);

// Collects bytes as they arrive and hands out complete replies. A reply may
// span several lines ("250-first", "250 last") and any number of reads. Lines
// end in CR LF; a bare LF is tolerated.
class ReplyReader {
 public:
  explicit ReplyReader(std::size_t maxReplyBytes = limits::kMaxReplyBytes) : max_(maxReplyBytes) {}

  // Server text (reply lines, a malformed line) passes through `mask` before
  // anything else sees it: a server that echoes AUTH has the password masked.
  void MaskWith(net::SecretMask mask) { mask_ = std::move(mask); }

  void Append(std::string_view bytes) { buffer_.append(bytes); }

  // The next complete reply cut off the front, nullopt while more bytes are
  // needed, or the error of a malformed line or an oversized reply. After an
  // error the stream is out of step: stop reading.
  utils::Result<std::optional<Reply>> Next();

  // Bytes received beyond the replies handed out so far.
  bool HasPendingBytes() const { return !buffer_.empty(); }

 private:
  std::string buffer_;       // starts with the reply being cut
  std::size_t scanned_ = 0;  // bytes of buffer_ already taken into current_
  Reply current_;
  std::size_t max_;
  net::SecretMask mask_;
};

}  // namespace metrics::smtp
