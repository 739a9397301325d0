#pragma once
// The recent probes of every configured server, for the status pages: a
// ring of `probe_history` records per server (probe_ring.h), the probes
// under way beside it, and per server the few figures the overview shows.
//
// Thread-safety: every method may be called from any thread. One mutex
// guards it all, held only to change one record or to copy out what a page
// shows; pages render from the copy, outside the lock.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/history/probe_ring.h"
#include "utils/duration.h"

namespace metrics::history {

// One bar of a server's chart.
struct ChartPoint {
  Outcome outcome = Outcome::Running;
  std::optional<double> deliverySeconds;  // delivered in time
};

// One row of the overview.
struct ServerSummary {
  std::string name;
  std::optional<Outcome> last;            // of the last completed probe; none yet
  bool running = false;                   // a probe is under way
  std::optional<int64_t> lastDeliveryMs;  // Unix milliseconds of the last delivery seen
  std::optional<double> lastSendSeconds;  // the last successful submission
  std::optional<double> lastDeliverySeconds;
  uint64_t lateTotal = 0;          // as mail_late_mails_total, since the server was first configured
  uint64_t failedSendsTotal = 0;   // as mail_send_fails_total
  std::vector<ChartPoint> recent;  // the kept probes, oldest first
};

// One server's page: its row and its probes, newest first (those under way
// at the top).
struct ServerProbes {
  ServerSummary summary;
  std::vector<ProbeRecord> probes;
};

class ProbeHistory {
 public:
  using Change = std::function<void(ProbeRecord&)>;

  // Keeps `length` probes per server of `names` (configuration order; a
  // name given twice is one server), with `interval` for the pages' refresh.
  // A server no longer named is forgotten; one still named keeps its
  // newest records (all, when the length grows). Length 0 forgets everything
  // and turns the pages off.
  void Configure(size_t length, utils::Duration interval, const std::vector<std::string>& names);

  bool enabled() const;
  size_t length() const;
  utils::Duration interval() const;

  // A probe of `server` begins: its record, under way, with a fresh id
  // (never 0). 0 when nothing is kept (pages off, server not configured).
  uint64_t Begin(const std::string& server, int64_t startMs, std::string token);
  // Runs `change` on the record of that id, under way or kept; nothing when
  // it is gone (dropped from the ring, the server removed) or id is 0.
  void Update(const std::string& server, uint64_t id, const Change& change);
  // As Update, then the record ends its run: it joins the ring, and the
  // server's figures take its outcome.
  void Complete(const std::string& server, uint64_t id, const Change& change);
  // Forgets a record under way whose outcome will never come (its prober
  // was stopped by a reload).
  void Abandon(const std::string& server, uint64_t id);
  // The mail monitor found the message of `token` for `server`: a late
  // record of it learns where; the server's last delivery moves.
  void FoundByMonitor(const std::string& server, const std::string& token, FoundRecord found);

  // Copies, for the pages.
  std::vector<ServerSummary> Summaries() const;
  std::optional<ServerProbes> Probes(const std::string& server) const;
  // Whether `server` is a configured name.
  bool Knows(const std::string& server) const;

 private:
  struct Entry {
    ServerSummary summary;  // name and figures; `recent` and `running` are filled when copied out
    ProbeRing ring;
    std::vector<ProbeRecord> running;  // usually one; more only for a name configured twice
  };
  Entry* find(const std::string& server);
  static ServerSummary summaryOf(const Entry& entry);

  mutable std::mutex mu_;
  size_t length_ = 0;                                  // guarded by mu_
  utils::Duration interval_{0};                        // guarded by mu_
  std::vector<std::string> order_;                     // guarded by mu_
  std::map<std::string, Entry, std::less<>> servers_;  // guarded by mu_
  uint64_t nextId_ = 1;                                // guarded by mu_
};

}  // namespace metrics::history
