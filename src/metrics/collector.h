#pragma once
// The mail probe collector: the probe metric set (metric_set.h), one series
// per configured server in each of its vectors, with `extended_metrics` the
// extended set (extended_metrics.h) after it, and the probing that fills
// them: one Prober per server (prober.h), which starts a delivery poller per
// submitted probe, and the MailMonitor (mail_monitor.h). The first scrape
// starts them.
//
// Thread-safety: Collect may run in several threads at once; the vectors
// lock internally. Probing runs as tasks on the io_context given to
// NewCollector, with Maildir reads on a lane pool of the collector's own:
// one lane per Maildir for the pollers' checks and another per Maildir for
// the mail monitor, so no Maildir's files ever wait for another's. Stop
// that io_context (or join its threads) before destroying a Collector.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "async/lane_pool.h"
#include "exporter/metric.h"
#include "metrics/config.h"
#include "metrics/extended_metrics.h"
#include "metrics/imap_mailboxes.h"
#include "metrics/mail_monitor.h"
#include "metrics/maildir/maildirs.h"
#include "metrics/metric_set.h"
#include "metrics/prober.h"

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

  // Writes "Closing collector" to standard output and closes the notifier,
  // which ends the mail monitor, and logs out of the IMAP mailboxes.
  void Close();

  const Metrics& metrics() const { return metrics_; }
  // Null without `extended_metrics`.
  const ExtendedMetrics* extended() const { return extended_.get(); }

 private:
  friend std::unique_ptr<Collector> NewCollector(boost::asio::io_context&, const Config&, ProbeTiming);
  Collector(boost::asio::io_context& io, const Config& cfg, ProbeTiming timing);

  // The mail monitor and the watch on the "new" directories, then one
  // prober per server in configuration order.
  void start();

  boost::asio::io_context& io_;
  const Config cfg_;
  const ProbeTiming timing_;
  std::unique_ptr<inotify::InotifyWatcher> watcher_;  // null when there is no notifier
  // Watches every Maildir's "new" directory, so that a delivery wakes its
  // pollers at once; null when it can't be made (they then only poll).
  std::unique_ptr<inotify::InotifyWatcher> deliveryWatcher_;
  Metrics metrics_;
  std::unique_ptr<ExtendedMetrics> extended_;  // null without `extended_metrics`
  std::atomic<bool> started_{false};
  std::unique_ptr<MailMonitor> monitor_;  // null when there is no notifier
  // One session per IMAP mailbox, shared by the probers of the servers that
  // name it; stopped (logged out) when the collector closes or goes.
  std::unique_ptr<ImapMailboxes> mailboxes_;
  std::vector<std::unique_ptr<Prober>> probers_;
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
