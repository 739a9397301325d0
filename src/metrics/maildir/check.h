#pragma once
// One look through a Maildir's "new" directory for one probe token: a pass
// of a SharedCheck (shared_check.h) made for this one request, so it finds,
// logs and removes exactly what a poller's check would. Nothing is kept from
// one call to the next (no read cache): tests and benchmarks call it; the
// pollers keep a SharedCheck per Maildir instead.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/message/arrival_facts.h"

namespace metrics::maildir {

// What a check reports of the file that held its token.
struct Found {
  // Taken right after reading the file, before removing it: the end of the
  // delivery's duration.
  std::chrono::steady_clock::time_point at;
  // How the message arrived, when the check was asked to read it and could.
  std::optional<message::ArrivalFacts> arrival{};
  // The file's path.
  std::string file{};
  // Whether it was removed (by this check, or a poller of another token
  // that found it in the same pass): not with disable_deletion.
  bool removed = false;
};

// Lists "<maildir>/new" (cleaned), logs the check line, then reads the
// entries in name order until one holds `token`. That file's detection time
// is taken after reading it and before removing it; it is removed unless
// `disableDeletion`. How the message arrived is not read here. Nothing
// found: nullopt. Blocks on the file system: run it away from the threads
// that serve HTTP.
std::optional<Found> checkMaildir(const std::string& maildir, const std::string& token, bool disableDeletion);

// "Checking maildir: <maildir>, token: <token>, files: [<a> <b> ...]", and
// for a junk folder (`olderInCur` set) ", older files in cur: <n>" after it.
std::string checkLine(std::string_view maildir, std::string_view token, const std::vector<std::string>& files,
                      std::optional<size_t> olderInCur = std::nullopt);

}  // namespace metrics::maildir
