#pragma once
// The two header fields by which a message marks itself as a probe delivery,
// read from a message's header block as a stream: memory stays bounded
// whatever the size of the message or of its header block, and a field is
// found however far down the block it stands.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace metrics::maildir {

struct ProbeMailFields {
  std::string token;       // X-Probe-Token: any non-empty value marks a probe
  std::string configName;  // X-Config-Name: the server the delivery is credited to
};

// The longest header field kept: a field (folded lines joined) longer than
// this is cut here and the rest of it is passed over. Field names longer
// than this make the block unreadable.
inline constexpr size_t kMaxHeaderFieldBytes = 64 * 1024;

// Reads the RFC 5322 header block at the start of a message (up to the first
// empty line or the end): folded lines joined with one blank, names matched
// without regard to case, the first occurrence of a field counting, values
// trimmed of blanks and tabs, encoded words left as they are. Empty content,
// a first line that begins with a blank or tab, or a header line without a
// colon make the block unreadable: both values are then empty, as they are
// for an absent field. Not thread-safe; one per message.
class ProbeMailReader {
 public:
  // Takes the next bytes of the message. False once the header block is
  // over (or unreadable): nothing after it matters.
  bool Feed(std::string_view bytes);
  // The end of the message; gives the two fields.
  ProbeMailFields Finish();

 private:
  void endLine();
  void finishField();
  void fail() { unreadable_ = true, done_ = true; }

  std::string line_;   // the physical line under way, at most the bound
  bool lineCut_ = false;
  std::string field_;  // the logical field under way, at most the bound
  bool haveField_ = false;
  bool sawAnything_ = false;
  bool done_ = false;
  bool unreadable_ = false;
  std::optional<std::string> token_, configName_;
};

// The fields of a whole message held in memory.
ProbeMailFields parseProbeMail(std::string_view content);

// The fields of the regular file at `path`, read in fixed-size chunks and
// only as far as its header block goes. nullopt when it can't be opened or
// read (also for a directory or a special file).
std::optional<ProbeMailFields> ReadProbeMail(const std::string& path);

}  // namespace metrics::maildir
