#pragma once
// What the status pages are rendered with besides the history's copy.

#include <cstddef>
#include <cstdint>

#include "metrics/history/probe_history.h"
#include "utils/duration.h"

namespace server::pages {

struct StatusPageContext {
  int64_t nowMs = 0;            // Unix milliseconds, for the ages shown
  utils::Duration interval{0};  // the probe interval
  size_t length = 0;            // probes kept per server (probe_history)
  bool refresh = false;         // reload every interval
};

// The overview's state of a server: "delivered", "late", "failed_send" for
// its last completed probe, else "running" while its first runs, "waiting"
// before.
const char* StateName(const metrics::history::ServerSummary& server);

}  // namespace server::pages
