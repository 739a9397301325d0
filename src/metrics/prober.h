#pragma once
// The prober of one configured server: once per interval it submits a probe
// message over SMTP, starts a delivery poller on the server's Maildir (or its
// IMAP mailbox), waits up to the time-out for it and records the outcome in
// the metric set (and what the submission and the delivered message showed
// in the extended set).
//
// Thread-safety: Run is one task; its probes run one after the other, never
// two at once. Adopt and Stop may be called from any thread. Probers of different servers share only the metric set,
// which locks internally, and the Maildirs (maildir/maildirs.h).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "metrics/config.h"
#include "metrics/delivery/channel.h"
#include "metrics/delivery/lifetime.h"
#include "metrics/delivery/poller_group.h"
#include "metrics/extended_metrics.h"
#include "metrics/history/probe_history.h"
#include "metrics/imap/mailbox.h"
#include "metrics/maildir/maildirs.h"
#include "metrics/metric_set.h"
#include "metrics/probe_plan.h"

namespace metrics {

// How the probing paces itself; tests shorten it and reach into it.
struct ProbeTiming {
  // How often a delivery poller looks.
  std::chrono::steady_clock::duration pollPeriod = delivery::kPollPeriod;
  // A test seam: when set, runs at the start of every probe, right after its
  // first log line, with the server's name. What it throws ends that probe.
  std::function<void(const std::string& server)> beforeProbe = nullptr;
};

// Upper bound of one whole SMTP submission, whatever the interval: a server
// that trickles its replies, each within the per-step limit, still cannot
// hold its prober for more than this. The reply to the end of data may take
// all of what is left of it. It does not follow the interval: a
// slow server that answers is measured, not failed, and a probe longer than
// the interval just makes the next one start at once.
inline constexpr std::chrono::minutes kMaxSubmissionTime{5};

// A probe runs with the settings in force when it began: a reload that
// changes the interval, the time-out or the deletion switch (Adopt) reaches
// the next probe, never one under way.
class Prober : public std::enable_shared_from_this<Prober> {
 public:
  // The prober of `cfg`'s server at `index`. `mailbox` is where the server's
  // probes are looked for when it has an `imap` block (ImapMailboxes::For),
  // instead of its Maildir. `timing`, `metrics`, `extended` and `maildirs`
  // must outlive the prober and every task it starts. `extended` is null
  // without `extended_metrics`: nothing is then asked of the SMTP client or
  // the poller beyond what the eight families need. Owned by a shared_ptr,
  // the prober is kept alive by its own tasks, so it may be let go while a
  // probe is under way.
  // `history`, when given, keeps what each probe did for the status pages
  // (and must outlive the prober's tasks too).
  Prober(boost::asio::any_io_executor executor, std::shared_ptr<const Config> cfg, size_t index,
         const ProbeTiming& timing, Metrics& metrics, ExtendedMetrics* extended, maildir::Maildirs& maildirs,
         std::shared_ptr<imap::Mailbox> mailbox = nullptr, history::ProbeHistory* history = nullptr);
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // The prober's loop: the first probe `firstAfter` after `start` (at most
  // one interval: FirstProbeAfter in probe_schedule.h), then one per
  // interval after that, a tick that comes during a probe kept and further
  // ones dropped. Each probe runs as a task of its own, so an exception
  // that escapes one is logged and ends that probe only. Returns once
  // stopped (at once, or when the probe under way ends), never otherwise
  // while the interval is positive.
  boost::asio::awaitable<void> Run(std::chrono::steady_clock::time_point start,
                                   std::chrono::steady_clock::duration firstAfter);

  // Takes the settings of `cfg`, whose entry at `index` is this prober's
  // server, unchanged. A new interval moves the ticks at once, keeping
  // their phase: the next one comes one new interval after the last one.
  // Any thread.
  void Adopt(std::shared_ptr<const Config> cfg, size_t index);

  // Ends the loop and records nothing more: a probe under way goes on (its
  // poller still finds and removes its message) but its outcome goes
  // nowhere, and its record under way leaves the history. Once Stop has
  // returned no metric of this prober changes. Any thread.
  void Stop();

  const std::string& name() const { return name_; }

 private:
  struct Settings {
    std::shared_ptr<const Config> cfg;
    const ServerConfig* server = nullptr;  // an entry of *cfg: one copy of the configuration, however many servers
  };
  Settings settings() const;
  bool stopped() const;
  // Runs `record` unless the prober is stopped, under the lock Stop takes.
  template <typename Record>
  void recordUnlessStopped(Record&& record);

  boost::asio::awaitable<void> probeAsTask();
  boost::asio::awaitable<void> probe(Settings settings, std::shared_ptr<Prober> keepAlive);
  std::shared_ptr<delivery::DeliveryChannel> waitForDelivery(const Config& cfg, const ServerConfig& server,
                                                             const std::string& token,
                                                             std::chrono::steady_clock::time_point tokenTime);
  std::shared_ptr<delivery::DeliveryChannel> waitForImapDelivery(const Config& cfg, const ServerConfig& server,
                                                                 const std::string& token,
                                                                 std::chrono::steady_clock::time_point tokenTime);

  boost::asio::any_io_executor executor_;
  const std::string name_;
  mutable std::mutex settingsMu_;
  Settings settings_;     // guarded by settingsMu_
  const ProbePlan plan_;  // the server's text settings, parsed once; Adopt keeps the server as it is
  const ProbeTiming& timing_;
  Metrics& metrics_;
  ExtendedMetrics* const extended_;
  maildir::Maildirs& maildirs_;
  // The shared session of the server's `imap` mailbox; null without one.
  const std::shared_ptr<imap::Mailbox> mailbox_;
  delivery::PollerGroup pollers_;  // this server's pollers, so their number stays bounded
  // The loop's wait for its next tick, which wake() ends early (stopped, or
  // a new interval). Adopt and Stop may run on another thread than the
  // loop: the timer is touched only under tickerMu_.
  void wake();
  std::mutex tickerMu_;
  boost::asio::steady_timer ticker_;  // guarded by tickerMu_
  bool woken_ = false;                // guarded by tickerMu_: a wake that found no wait under way
  mutable std::mutex recordMu_;
  bool stopped_ = false;  // guarded by recordMu_
  // Submissions failed in a row since the last success or the last counted
  // run (max_retries 2 or more). Only probes touch it, one at a time.
  int64_t failedInARow_ = 0;
  history::ProbeHistory* const history_;  // null: no status pages
  uint64_t runningRecord_ = 0;            // the history's id of the probe under way; guarded by recordMu_
};

}  // namespace metrics
