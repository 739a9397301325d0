#pragma once
// The two header fields by which a message marks itself as a probe delivery,
// read from a message's header block as a stream (header_fields.h).

#include <optional>
#include <string>
#include <string_view>

#include "metrics/message/header_fields.h"

namespace metrics::message {

struct ProbeMailFields {
  std::string token;       // X-Probe-Token: any non-empty value marks a probe
  std::string configName;  // X-Config-Name: the server the delivery is credited to
};

// Takes the two fields from a header block read by HeaderFieldReader: names
// matched without regard to case, the first occurrence of a field counting,
// a field cut at the bound kept as far as it goes. An unreadable block gives
// both values empty, as an absent field does. Not thread-safe; one per
// message.
class ProbeMailReader {
 public:
  ProbeMailReader();
  // The field reader holds on to this object.
  ProbeMailReader(const ProbeMailReader&) = delete;
  ProbeMailReader& operator=(const ProbeMailReader&) = delete;

  // Takes the next bytes of the message. False once the header block is
  // over (or unreadable): nothing after it matters.
  bool Feed(std::string_view bytes);
  // The end of the message; gives the two fields.
  ProbeMailFields Finish();

 private:
  HeaderFieldReader fields_;
  std::optional<std::string> token_, configName_;
};

// The fields of a whole message held in memory.
ProbeMailFields parseProbeMail(std::string_view content);

}  // namespace metrics::message
