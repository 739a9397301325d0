#pragma once
// The mail probe collector: the eight probe metric vectors, one series per
// configured server in each, and the probing that fills them (one prober per
// server, a delivery poller per submitted probe, the mail monitor), started
// by the first scrape.
//
// Thread-safety: Collect may run in several threads at once; the vectors
// lock internally. Probing runs as coroutines on the io_context given to
// NewCollector, with Maildir reads on a small pool of the collector's own.
// Stop that io_context (or join its threads) before destroying a Collector.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "exporter/metric.h"
#include "metrics/config.h"
#include "metrics/maildir/check.h"
#include "metrics/maildir/poller.h"
#include "prom/counter_vec.h"
#include "prom/gauge_vec.h"
#include "prom/histogram_vec.h"
#include "utils/error.h"

namespace metrics {

namespace inotify {
class InotifyWatcher;
}

// The metric set, in the order it is handed over.
struct Metrics {
  std::unique_ptr<prom::GaugeVec> deliverSuccess;
  std::unique_ptr<prom::CounterVec> sendFailures;
  std::unique_ptr<prom::GaugeVec> lastSendDuration;
  std::unique_ptr<prom::HistogramVec> sendDurationHist;
  std::unique_ptr<prom::GaugeVec> lastDeliverDuration;
  std::unique_ptr<prom::HistogramVec> deliverDurationHist;
  std::unique_ptr<prom::GaugeVec> lastDeliverTime;
  std::unique_ptr<prom::CounterVec> lateMails;
};

// How often a delivery poller looks; tests shorten it.
struct ProbeTiming {
  std::chrono::steady_clock::duration pollPeriod = maildir::kPollPeriod;
};

// Upper bound of one SMTP submission when the interval is longer: a server
// that trickles its replies, each within the per-step limit, still cannot
// hold its prober for more than this.
inline constexpr std::chrono::minutes kMaxSubmissionTime{5};

class Collector : public exporter::Metric {
 public:
  ~Collector() override;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Hands over every series of the eight vectors, in field order. The first
  // call also starts the probing, exactly once however many scrapes race.
  void Collect(prom::MetricSink& sink) override;

  // Writes "Closing collector" to standard output and closes the notifier,
  // which ends the mail monitor.
  void Close();

  const Metrics& metrics() const { return metrics_; }

 private:
  friend std::unique_ptr<Collector> NewCollector(boost::asio::io_context&, const Config&, ProbeTiming);
  Collector(boost::asio::io_context& io, const Config& cfg, ProbeTiming timing);

  void start();
  boost::asio::awaitable<void> startProber(ServerConfig server);
  boost::asio::awaitable<void> probe(ServerConfig server);
  std::shared_ptr<maildir::DeliveryChannel> waitForDelivery(const std::string& maildir, const std::string& token);
  boost::asio::awaitable<void> monitorMails();
  void processMail(const std::string& path);

  boost::asio::io_context& io_;
  const Config cfg_;
  const ProbeTiming timing_;
  std::unique_ptr<inotify::InotifyWatcher> watcher_;  // null when there is no notifier
  Metrics metrics_;
  std::atomic<bool> started_{false};
  // Last, so it is joined first: its work may still read the members above.
  boost::asio::thread_pool scanPool_{2};
};

// Refuses a probe configuration that can't drive probers: servers with a
// non-positive interval. No servers: fine whatever the interval.
utils::Error ValidateConfig(const Config& cfg);

// Builds the collector from a loaded probe configuration: the notifier
// watching every server's Maildir, the eight vectors and every server's
// initial series. A Maildir that can't be watched (not created yet, inotify
// limits) or a notifier that can't be made is logged and left out; probing
// goes on without it.
std::unique_ptr<Collector> NewCollector(boost::asio::io_context& io, const Config& cfg, ProbeTiming timing = {});

}  // namespace metrics
