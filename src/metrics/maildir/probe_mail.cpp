/*
 * Picks a probe's token and server name out of a message's header block, fed from memory or
 * straight from a file, through a field parser whose callback keeps the two values.
 */
#include "metrics/maildir/probe_mail.h"

namespace metrics::maildir {

ProbeMailReader::ProbeMailReader()
    : fields_([this](const HeaderField& field) {
        // The first occurrence wins, even an empty one: once set, a later duplicate is ignored.
        if (!token_ && EqualsIgnoringCase(field.name, "X-Probe-Token")) token_.emplace(field.value);
        if (!configName_ && EqualsIgnoringCase(field.name, "X-Config-Name")) configName_.emplace(field.value);
      }) {}

bool ProbeMailReader::Feed(std::string_view bytes) { return fields_.Feed(bytes); }

ProbeMailFields ProbeMailReader::Finish() {
  // An unreadable block discards even a token already captured.
  if (!fields_.Finish()) return {};
  return {token_.value_or(""), configName_.value_or("")};
}

ProbeMailFields parseProbeMail(std::string_view content) {
  ProbeMailReader reader;
  reader.Feed(content);
  return reader.Finish();
}

std::optional<ProbeMailFields> ReadProbeMail(const std::string& path) {
  ProbeMailReader reader;
  if (!FeedHeaderBlock(path, [&](std::string_view bytes) { return reader.Feed(bytes); })) return std::nullopt;
  return reader.Finish();
}

}  // namespace metrics::maildir
