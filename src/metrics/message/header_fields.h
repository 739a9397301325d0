#pragma once
// The fields of a message's RFC 5322 header block, read as a stream: memory
// stays bounded whatever the size of the message or of its header block,
// and a field is seen however far down the block it stands. The readers of
// particular fields (probe_mail.h, arrival_facts.h) sit on top of this one,
// so every reader of a delivered message agrees on where its header ends
// and what a field's value is. They take bytes, never files: reading a
// message from a Maildir file is maildir/header_block.h's.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace metrics::message {

// The longest header field kept: a field (folded lines joined) longer than
// this is cut here and the rest of it is passed over. Field names longer
// than this make the block unreadable.
inline constexpr size_t kMaxHeaderFieldBytes = 64 * 1024;

struct HeaderField {
  std::string_view name;   // as written, up to the first colon
  std::string_view value;  // after the colon: folded lines joined with one blank, blanks and tabs trimmed
  bool cut = false;        // longer than kMaxHeaderFieldBytes: `value` is only its start
};

// Reads the header block at the start of a message, up to the first empty
// line or the end, and hands each field to the sink once it is complete, in
// the order written. Encoded words are left as they are. Empty content, a
// first line that begins with a blank or tab, or a header line without a
// colon make the block unreadable. Not thread-safe; one per message.
class HeaderFieldReader {
 public:
  // Valid only during the call.
  using Sink = std::function<void(const HeaderField&)>;

  explicit HeaderFieldReader(Sink sink) : sink_(std::move(sink)) {}

  // Takes the next bytes of the message. False once the header block is
  // over (or unreadable): nothing after it matters.
  bool Feed(std::string_view bytes);
  // The end of the message. False when the block was unreadable: whatever
  // the sink got before then is to be dropped.
  bool Finish();

 private:
  void endLine();
  void finishField();
  void fail() { unreadable_ = true, done_ = true; }

  Sink sink_;
  std::string line_;  // the physical line under way, at most the bound
  bool lineCut_ = false;
  std::string field_;  // the logical field under way, at most the bound
  bool fieldCut_ = false;
  bool haveField_ = false;
  bool sawAnything_ = false;
  bool done_ = false;
  bool unreadable_ = false;
};

// ASCII letters compared without regard to case: field names, and the
// keywords inside some fields.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace metrics::message
