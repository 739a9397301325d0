#pragma once
// The prober of one configured server: once per interval it submits a probe
// message over SMTP, starts a delivery poller on the server's Maildir (or its
// IMAP mailbox), waits up to the time-out for it and records the outcome in
// the metric set (and what the submission and the delivered message showed
// in the extended set).
//
// Thread-safety: Run is one task; its probes run one after the other, never
// two at once. Probers of different servers share only the metric set, which
// locks internally, and the Maildirs (maildir/maildirs.h).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "metrics/config.h"
#include "metrics/delivery/channel.h"
#include "metrics/delivery/lifetime.h"
#include "metrics/delivery/poller_group.h"
#include "metrics/extended_metrics.h"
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

class Prober {
 public:
  // `mailbox` is where the server's probes are looked for when it has an
  // `imap` block (ImapMailboxes::For), instead of its Maildir.
  // `server` (an entry of `cfg`), `cfg`, `timing`, `metrics`, `extended` and
  // `maildirs` must outlive the prober and every task it starts. `extended` is null
  // without `extended_metrics`: nothing is then asked of the SMTP client or
  // the poller beyond what the eight families need.
  Prober(boost::asio::any_io_executor executor, const ServerConfig& server, const Config& cfg,
         const ProbeTiming& timing, Metrics& metrics, ExtendedMetrics* extended, maildir::Maildirs& maildirs,
         std::shared_ptr<imap::Mailbox> mailbox = nullptr);
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // The prober's loop: the first probe `firstAfter` after `start` (at most
  // one interval: FirstProbeAfter in probe_schedule.h), then one per
  // interval after that, a tick that comes during a probe kept and further
  // ones dropped. Each probe runs as a task of its
  // own, so an exception that escapes one is logged and ends that probe
  // only. Never returns while the interval is positive.
  boost::asio::awaitable<void> Run(std::chrono::steady_clock::time_point start,
                                   std::chrono::steady_clock::duration firstAfter);

  const std::string& name() const { return server_.Name; }

 private:
  boost::asio::awaitable<void> probeAsTask();
  boost::asio::awaitable<void> probe(ServerConfig server);
  std::shared_ptr<delivery::DeliveryChannel> waitForDelivery(const ServerConfig& server, const std::string& token,
                                                             std::chrono::steady_clock::time_point tokenTime);
  std::shared_ptr<delivery::DeliveryChannel> waitForImapDelivery(const ServerConfig& server, const std::string& token,
                                                                 std::chrono::steady_clock::time_point tokenTime);

  boost::asio::any_io_executor executor_;
  const ServerConfig& server_;  // an entry of cfg_: one copy of the configuration, however many servers
  const ProbePlan plan_;        // server_'s text settings, parsed once
  const Config& cfg_;
  const ProbeTiming& timing_;
  Metrics& metrics_;
  ExtendedMetrics* const extended_;
  maildir::Maildirs& maildirs_;
  // The shared session of the server's `imap` mailbox; null without one.
  const std::shared_ptr<imap::Mailbox> mailbox_;
  delivery::PollerGroup pollers_;  // this server's pollers, so their number stays bounded
  // Submissions failed in a row since the last success or the last counted
  // run (max_retries 2 or more). Only probes touch it, one at a time.
  int64_t failedInARow_ = 0;
};

}  // namespace metrics
