#include "metrics/collector.h"

#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "async/spawn.h"
#include "logger/std_logger.h"
#include "metrics/config_validate.h"
#include "metrics/inotify/watcher.h"
#include "metrics/probe_schedule.h"
#include "utils/duration.h"
#include "utils/path.h"

namespace metrics {

namespace asio = boost::asio;

namespace {

// New files in the watched "new" directories wake the pollers that wait
// there. A lost event (queue overflow) wakes every poller instead.
asio::awaitable<void> wakePollersOnDelivery(inotify::InotifyWatcher& watcher, maildir::Maildirs& maildirs) {
  for (;;) {
    inotify::WatchNotice notice = co_await watcher.Next();
    switch (notice.kind) {
      case inotify::WatchNotice::Kind::Closed: co_return;
      case inotify::WatchNotice::Kind::Error: maildirs.WakeAll(); break;
      case inotify::WatchNotice::Kind::Created: {
        const size_t slash = notice.text.rfind('/');
        if (slash != std::string::npos) maildirs.Wake(notice.text.substr(0, slash));
        break;
      }
    }
  }
}

}  // namespace

Collector::Collector(asio::io_context& io, const Config& cfg, ProbeTiming timing)
    : io_(io), cfg_(cfg), timing_(timing) {}

Collector::~Collector() = default;

std::unique_ptr<Collector> NewCollector(asio::io_context& io, const Config& cfg, ProbeTiming timing) {
  std::unique_ptr<Collector> c(new Collector(io, cfg, timing));
  // Accepted, but so short that it is worth a line before anything is sent.
  if (std::optional<std::string> warning = IntervalWarning(cfg)) logger::Printf("{}", *warning);

  // Mail servers often create a Maildir on its first delivery, so a missing
  // one must not stop the exporter: probing still finds deliveries in it.
  auto watcher = inotify::InotifyWatcher::Create(asio::make_strand(io));
  if (!watcher) {
    logger::Printf("Cannot create the file-change notifier: {}; going on without the mail monitor",
                   watcher.error().Text());
  } else {
    c->watcher_ = *std::move(watcher);
    for (const ServerConfig& server : cfg.Servers) {
      if (server.Imap) continue;  // its probes are looked for over IMAP
      if (utils::Error e = c->watcher_->Add(server.MaildirPath))
        logger::Printf("Cannot watch maildir: {}; going on without watching it", e.Text());
    }
  }

  // Only to measure deliveries sooner: without it the pollers still look
  // once a second, so failures here are not worth a line.
  if (auto delivery = inotify::InotifyWatcher::Create(asio::make_strand(io)))
    c->deliveryWatcher_ = *std::move(delivery);
  inotify::InotifyWatcher* deliveries = c->deliveryWatcher_.get();
  std::function<void(const std::string&)> watchNew;
  // A "new" directory missing now is tried again after its next listing.
  if (deliveries) watchNew = [deliveries](const std::string& newDir) { (void)deliveries->Add(newDir); };
  c->maildirs_ = std::make_unique<maildir::Maildirs>(c->pool_, std::move(watchNew));
  // Every Maildir and junk folder known and watched before the first probe,
  // so that even a first probe is found when it lands.
  for (const ServerConfig& server : cfg.Servers) {
    if (server.Imap) continue;
    c->maildirs_->Watch(server.MaildirPath);
    for (const std::string& junk : server.JunkFolders)
      c->maildirs_->Watch(utils::JoinPath(server.MaildirPath, junk), /*readCur=*/true);
  }

  for (const ServerConfig& server : cfg.Servers) {
    // Configured names are valid UTF-8 (the YAML reader refuses others), so
    // a refusal here is a bug.
    if (!c->metrics_.InitSeries(server.Name) ||
        (!server.JunkFolders.empty() && !c->metrics_.InitJunkSeries(server.Name)))
      logger::Fatalf("internal error: metric series refused for server \"{}\"", server.Name);
    if (server.Imap && !server.MaildirPath.empty())
      logger::Printf(
          "Server \"{}\" has an imap block: its probes are looked for over IMAP, and its maildir_path "
          "{} is not used",
          server.Name, server.MaildirPath);
  }
  if (cfg.ExtendedMetrics) {
    c->extended_ = std::make_unique<ExtendedMetrics>();
  } else {
    // Not an error, so that the extended set can be switched off without
    // editing every server entry; but not silent either.
    for (const ServerConfig& server : cfg.Servers)
      if (!server.AuthservId.empty())
        logger::Printf(
            "Server \"{}\" sets authserv_id but extended_metrics is off: its Authentication-Results "
            "are not read",
            server.Name);
  }

  // Sessions start idle: the first connection is made for the first probe.
  c->mailboxes_ = std::make_unique<ImapMailboxes>(io.get_executor(), c->cfg_.Servers);
  if (c->watcher_)
    c->monitor_ = std::make_unique<MailMonitor>(*c->watcher_, c->metrics_, c->pool_, c->cfg_.DisableDeletion);
  for (const ServerConfig& server : c->cfg_.Servers)
    c->probers_.push_back(std::make_unique<Prober>(io.get_executor(), server, c->cfg_, c->timing_, c->metrics_,
                                                   c->extended_.get(), *c->maildirs_, c->mailboxes_->For(server)));
  return c;
}

void Collector::Collect(prom::MetricSink& sink) {
  const bool first = !started_.exchange(true);
  if (first) logger::Printf("Starting collector with interval {}\n", utils::FormatDuration(cfg_.Interval));
  metrics_.Collect(sink);
  if (extended_) extended_->Collect(sink);
  if (first) start();
}

void Collector::start() {
  if (monitor_) async::Spawn(watcher_->get_executor(), "mail monitor", monitor_->Run());
  if (deliveryWatcher_)
    async::Spawn(deliveryWatcher_->get_executor(), "delivery watcher",
                 wakePollersOnDelivery(*deliveryWatcher_, *maildirs_));
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < probers_.size(); ++i)
    async::Spawn(io_.get_executor(), "prober " + probers_[i]->name(),
                 probers_[i]->Run(now, FirstProbeAfter(cfg_, i, probers_.size())));
}

void Collector::Close() {
  std::fputs("Closing collector\n", stdout);
  std::fflush(stdout);
  if (watcher_) watcher_->Close();
  if (deliveryWatcher_) deliveryWatcher_->Close();
  if (mailboxes_) mailboxes_->Stop();
}

}  // namespace metrics
