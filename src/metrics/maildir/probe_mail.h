#pragma once
// The two header fields by which a message marks itself as a probe delivery.

#include <string>
#include <string_view>

namespace metrics::maildir {

struct ProbeMailFields {
  std::string token;       // X-Probe-Token: any non-empty value marks a probe
  std::string configName;  // X-Config-Name: the server the delivery is credited to
};

// Reads the RFC 5322 header block at the start of `content` (up to the first
// empty line or the end): folded lines joined with one blank, names matched
// without regard to case, the first occurrence of a field counting, values
// trimmed of blanks and tabs, encoded words left as they are. Empty content,
// a first line that begins with a blank or tab, or a header line without a
// colon make the block unreadable: both values are then empty, as they are
// for an absent field.
ProbeMailFields parseProbeMail(std::string_view content);

}  // namespace metrics::maildir
