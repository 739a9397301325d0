/*
 * Converts submission reports and poller findings into the history's records. A submission's steps
 * are laid down first, then its exchanges are attached to them by name; absent arrival facts leave
 * the record as it was.
 */
#include "metrics/probe_records.h"

#include <algorithm>

namespace metrics {

int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::vector<history::StepRecord> StepRecords(const smtp::SendReport& report) {
  std::vector<history::StepRecord> steps;
  for (const auto& [step, took] : report.steps)
    steps.push_back({std::string(smtp::StepName(step)), std::chrono::duration<double>(took).count(), {}});
  // Added before the exchanges are matched, so those of the failed step join this entry instead of
  // creating a second one.
  if (report.failedStep) steps.push_back({std::string(smtp::StepName(*report.failedStep)), std::nullopt, {}});
  for (const smtp::Exchange& e : report.exchanges) {
    const std::string_view name = smtp::StepName(e.step);
    // The first match wins, so exchanges of steps sharing a name gather under the earliest entry.
    auto it = std::find_if(steps.begin(), steps.end(), [&](const history::StepRecord& s) { return s.name == name; });
    // A step the dialogue left open (a refused HELO surfaces later) still shows what was said in it.
    if (it == steps.end()) it = steps.insert(steps.end(), {std::string(name), std::nullopt, {}});
    it->exchanges.push_back({history::Shown(e.command), e.code, history::Shown(e.reply)});
  }
  return steps;
}

std::optional<history::TlsRecord> TlsRecordOf(const smtp::SendReport& report) {
  if (!report.tls) return std::nullopt;
  return history::TlsRecord{report.tls->version, report.tls->cipher, report.tls->certNotAfter};
}

// The caller supplies `atMs` because `detected.at` is a steady-clock time, which has no calendar
// meaning.
history::FoundRecord FoundByPoller(const delivery::DetectionTime& detected, int64_t atMs) {
  return {.atMs = atMs,
          .where = history::Shown(detected.where),
          .imap = detected.imap,
          .junkFolder = detected.junkFolder,
          .removed = detected.removed,
          .by = "poller"};
}

void TakeArrival(const std::optional<message::ArrivalFacts>& arrival, history::ProbeRecord& record) {
  if (!arrival) return;
  record.hops = arrival->hops;
  // Appends, while hops are assigned: a second call would repeat these entries.
  for (const message::AuthResult& r : arrival->auth) record.auth.push_back({r.method, r.result});
}

}  // namespace metrics
