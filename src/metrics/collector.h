#pragma once
// The mail probe collector: the probe metric set (metric_set.h), one series
// per configured server in each of its vectors, with `extended_metrics` the
// extended set (extended_metrics.h) after it, and the probing that fills
// them: one Prober per server (prober.h), which starts a delivery poller per
// submitted probe, and the MailMonitor (mail_monitor.h). The first scrape
// starts them. A reload (Apply) puts a new configuration in force without
// losing a series or a tick of the servers it leaves alone.
//
// Thread-safety: Collect may run in several threads at once; the vectors
// lock internally. Apply may run in any thread, at the same time as
// scrapes; one Apply at a time (Reloader serialises them). Probing runs as tasks on the io_context given to
// NewCollector, with Maildir reads on a lane pool of the collector's own:
// one lane per Maildir for the pollers' checks and another per Maildir for
// the mail monitor, so no Maildir's files ever wait for another's. Stop
// that io_context (or join its threads) before destroying a Collector.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "async/lane_pool.h"
#include "exporter/metric.h"
#include "metrics/config.h"
#include "metrics/config_diff.h"
#include "metrics/extended_metrics.h"
#include "metrics/history/probe_history.h"
#include "metrics/imap_mailboxes.h"
#include "metrics/mail_monitor.h"
#include "metrics/maildir/maildirs.h"
#include "metrics/metric_set.h"
#include "metrics/prober.h"
#include "metrics/retired_names.h"
#include "utils/result.h"

namespace metrics {

namespace inotify {
class InotifyWatcher;
}

class Collector : public exporter::Metric {
 public:
  ~Collector() override;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Hands over every series of the eight vectors, in field order, then
  // those of the extended set. The first call also starts the probing,
  // exactly once however many scrapes race.
  void Collect(prom::MetricSink& sink) override;

  // Puts `next` (loaded and validated) in force: added servers get their
  // series and a prober, whose first probe comes as at the start (one
  // interval from now, or spread as `spread_probes` says); removed servers'
  // probers stop and their series go; a changed server's prober is replaced,
  // its series kept; unchanged servers keep their prober and its ticks, and
  // only take a new interval, time-out or deletion switch. New Maildirs,
  // junk folders and IMAP mailboxes are watched; those no server names any
  // more stay until the process ends. Refused, with nothing changed, when
  // `next` changes a key that needs a restart (RestartOnlyChange).
  utils::Result<ConfigDiff> Apply(const Config& next);

  // Writes "Closing collector" to standard output and closes the notifier,
  // which ends the mail monitor, and logs out of the IMAP mailboxes.
  void Close();

  const Metrics& metrics() const { return metrics_; }
  // What the status pages show; kept for `probe_history` probes per server.
  const history::ProbeHistory& history() const { return history_; }
  // Null without `extended_metrics`.
  const ExtendedMetrics* extended() const { return extended_.get(); }

 private:
  friend std::unique_ptr<Collector> NewCollector(boost::asio::io_context&, const Config&, ProbeTiming);
  Collector(boost::asio::io_context& io, const Config& cfg, ProbeTiming timing);

  // The mail monitor and the watch on the "new" directories, then one
  // prober per server in configuration order.
  void start();
  // The history keeps `cfg`'s servers and length.
  void configureHistory(const Config& cfg);
  // Watches the Maildir and the junk folders of `server` (none with `imap`).
  void watchFolders(const ServerConfig& server);
  // The prober of `cfg`'s server at `index`, started when probing runs.
  std::shared_ptr<Prober> newProber(const std::shared_ptr<const Config>& cfg, size_t index,
                                    std::chrono::steady_clock::time_point start);

  boost::asio::io_context& io_;
  const ProbeTiming timing_;
  // Guards the configuration in force, the probers and whether probing
  // runs: held by the first scrape's start and by a reload, never by a
  // scrape's collect.
  std::mutex mu_;
  std::shared_ptr<const Config> cfg_;  // guarded by mu_
  bool running_ = false;               // guarded by mu_
  // Names a reload removed: the mail monitor no longer writes their series.
  RetiredNames retired_;
  std::unique_ptr<inotify::InotifyWatcher> watcher_;  // null when there is no notifier
  // Watches every Maildir's "new" directory, so that a delivery wakes its
  // pollers at once; null when it can't be made (they then only poll).
  std::unique_ptr<inotify::InotifyWatcher> deliveryWatcher_;
  Metrics metrics_;
  std::unique_ptr<ExtendedMetrics> extended_;  // null without `extended_metrics`
  history::ProbeHistory history_;
  std::atomic<bool> started_{false};
  std::unique_ptr<MailMonitor> monitor_;  // null when there is no notifier
  // One session per IMAP mailbox, shared by the probers of the servers that
  // name it; stopped (logged out) when the collector closes or goes.
  std::unique_ptr<ImapMailboxes> mailboxes_;
  std::vector<std::shared_ptr<Prober>> probers_;  // in configuration order; guarded by mu_
  std::unique_ptr<maildir::Maildirs> maildirs_;
  // Last, so it is joined first: its work may still read the members above.
  async::LanePool pool_;
};

// Builds the collector from a loaded probe configuration: the notifier
// watching every server's Maildir, the eight vectors with every server's
// initial series, the mail monitor and the probers. A Maildir that can't be
// watched (not created yet, inotify limits) or a notifier that can't be made
// is logged and left out; probing goes on without it. A server's
// `authserv_id` without `extended_metrics` is logged as unused.
std::unique_ptr<Collector> NewCollector(boost::asio::io_context& io, const Config& cfg, ProbeTiming timing = {});

}  // namespace metrics
