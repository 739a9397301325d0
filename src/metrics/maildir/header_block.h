#pragma once
// The header block of a message file in a Maildir, read in fixed-size
// chunks and only as far as it goes (however large the body), and handed to
// the header readers of message/.

#include <optional>
#include <string>
#include <string_view>

#include "metrics/message/arrival_facts.h"
#include "metrics/message/probe_mail.h"

namespace metrics::maildir {

// The probe fields of the regular file at `path`. nullopt when it can't be
// opened or read (also for a directory or a special file).
std::optional<message::ProbeMailFields> ReadProbeMail(const std::string& path);

// The arrival facts of the regular file at `path`. nullopt when it can't be
// opened or read, or its header block is unreadable.
std::optional<message::ArrivalFacts> ReadArrivalFacts(const std::string& path, std::string_view authservId);

}  // namespace metrics::maildir
