#include "metrics/collector.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <exception>

#include "logger/std_logger.h"
#include "metrics/inotify/watcher.h"
#include "prom/buckets.h"
#include "utils/duration.h"

namespace metrics {

namespace asio = boost::asio;

namespace {

constexpr const char* kServerLabel = "server";

// Probing tasks are never joined; a bug that escapes one must not vanish.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

Collector::Collector(asio::io_context& io, const Config& cfg, ProbeTiming timing)
    : io_(io), cfg_(cfg), timing_(timing) {}

Collector::~Collector() = default;

utils::Error ValidateConfig(const Config& cfg) {
  if (!cfg.Servers.empty() && cfg.Interval <= utils::Duration::zero())
    return utils::Error(fmt::format("invalid probe configuration: interval must be positive, got {}",
                                    utils::FormatDuration(cfg.Interval)));
  return {};
}

std::unique_ptr<Collector> NewCollector(asio::io_context& io, const Config& cfg, ProbeTiming timing) {
  std::unique_ptr<Collector> c(new Collector(io, cfg, timing));

  // Mail servers often create a Maildir on its first delivery, so a missing
  // one must not stop the exporter: probing still finds deliveries in it.
  utils::Error err;
  c->watcher_ = inotify::InotifyWatcher::Create(asio::make_strand(io), err);
  if (!c->watcher_) {
    logger::Printf("Cannot create the file-change notifier: {}; going on without the mail monitor", err.Text());
  } else {
    for (const ServerConfig& server : cfg.Servers) {
      if (utils::Error e = c->watcher_->Add(server.MaildirPath))
        logger::Printf("Cannot watch maildir: {}; going on without watching it", e.Text());
    }
  }

  Metrics& m = c->metrics_;
  m.deliverSuccess = std::make_unique<prom::GaugeVec>("mail_deliver_success", "Successful mail delivery status",
                                                      kServerLabel);
  m.sendFailures = std::make_unique<prom::CounterVec>("mail_send_fails_total", "Total failed send attempts",
                                                      kServerLabel);
  m.lastSendDuration = std::make_unique<prom::GaugeVec>(
      "mail_last_send_duration_seconds", "Duration of the last successful mail send", kServerLabel);
  m.sendDurationHist = std::make_unique<prom::HistogramVec>(
      "mail_send_durations_seconds", "Histogram of mail send durations", kServerLabel,
      prom::ExponentialBuckets(0.1, 2, 10));
  m.lastDeliverDuration = std::make_unique<prom::GaugeVec>(
      "mail_last_deliver_duration_seconds", "Duration of the last successful mail delivery", kServerLabel);
  m.deliverDurationHist = std::make_unique<prom::HistogramVec>(
      "mail_deliver_durations_seconds", "Histogram of mail delivery durations", kServerLabel,
      prom::LinearBuckets(0.1, 0.5, 10));
  m.lastDeliverTime = std::make_unique<prom::GaugeVec>("mail_last_deliver_time",
                                                       "Timestamp of last successful delivery", kServerLabel);
  m.lateMails = std::make_unique<prom::CounterVec>("mail_late_mails_total", "Total late delivered mails",
                                                   kServerLabel);

  for (const ServerConfig& server : cfg.Servers) {
    const std::string& name = server.Name;
    // Configured names are valid UTF-8 (the YAML reader refuses others), so
    // a refusal here is a bug.
    bool ok = m.deliverSuccess->Set(name, 0) && m.sendFailures->Add(name, 0) &&
              m.lastSendDuration->Set(name, 0) && m.sendDurationHist->Observe(name, 0) &&
              m.lastDeliverDuration->Set(name, 0) && m.deliverDurationHist->Observe(name, 0) &&
              m.lastDeliverTime->Set(name, 0) && m.lateMails->Add(name, 0);
    if (!ok) logger::Fatalf("internal error: metric series refused for server \"{}\"", name);
  }
  return c;
}

void Collector::Collect(prom::MetricSink& sink) {
  const bool first = !started_.exchange(true);
  if (first) logger::Printf("Starting collector with interval {}\n", utils::FormatDuration(cfg_.Interval));
  metrics_.deliverSuccess->Collect(sink);
  metrics_.sendFailures->Collect(sink);
  metrics_.lastSendDuration->Collect(sink);
  metrics_.sendDurationHist->Collect(sink);
  metrics_.lastDeliverDuration->Collect(sink);
  metrics_.deliverDurationHist->Collect(sink);
  metrics_.lastDeliverTime->Collect(sink);
  metrics_.lateMails->Collect(sink);
  if (first) start();
}

void Collector::start() {
  if (watcher_) asio::co_spawn(watcher_->get_executor(), monitorMails(), rethrow);
  for (const ServerConfig& server : cfg_.Servers) asio::co_spawn(io_, startProber(server), rethrow);
}

void Collector::Close() {
  std::fputs("Closing collector\n", stdout);
  std::fflush(stdout);
  if (watcher_) watcher_->Close();
}

}  // namespace metrics
