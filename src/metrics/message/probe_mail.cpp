/*
 * Keeps two header fields, copied in a callback that the field reader runs during Feed or Finish.
 */
#include "metrics/message/probe_mail.h"

namespace metrics::message {

ProbeMailReader::ProbeMailReader()
    : fields_([this](const HeaderField& field) {
        // An empty value still fills the optional, so later fields of that name are ignored.
        if (!token_ && EqualsIgnoringCase(field.name, "X-Probe-Token")) token_.emplace(field.value);
        if (!configName_ && EqualsIgnoringCase(field.name, "X-Config-Name")) configName_.emplace(field.value);
      }) {}

bool ProbeMailReader::Feed(std::string_view bytes) { return fields_.Feed(bytes); }

ProbeMailFields ProbeMailReader::Finish() {
  if (!fields_.Finish()) return {};
  return {token_.value_or(""), configName_.value_or("")};
}

ProbeMailFields parseProbeMail(std::string_view content) {
  ProbeMailReader reader;
  // False may just mean the header ended; Finish tells whether it was readable.
  reader.Feed(content);
  return reader.Finish();
}

}  // namespace metrics::message
