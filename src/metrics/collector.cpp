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

// Lines about a server's settings that are accepted but not used as
// written; at the start, and when a reload adds or changes the server.
void logUnusedMaildir(const ServerConfig& server) {
  if (server.Imap && !server.MaildirPath.empty())
    logger::Printf(
        "Server \"{}\" has an imap block: its probes are looked for over IMAP, and its maildir_path "
        "{} is not used",
        server.Name, server.MaildirPath);
}
// Not an error, so that the extended set can be switched off without
// editing every server entry; but not silent either.
void logUnusedAuthservId(const ServerConfig& server, bool extendedMetrics) {
  if (!extendedMetrics && !server.AuthservId.empty())
    logger::Printf(
        "Server \"{}\" sets authserv_id but extended_metrics is off: its Authentication-Results "
        "are not read",
        server.Name);
}

// Keeps the prober alive as long as its loop runs, however soon a reload
// lets it go.
asio::awaitable<void> runProber(std::shared_ptr<Prober> prober, std::chrono::steady_clock::time_point start,
                                std::chrono::steady_clock::duration firstAfter) {
  co_await prober->Run(start, firstAfter);
}

}  // namespace

Collector::Collector(asio::io_context& io, const Config& cfg, ProbeTiming timing)
    : io_(io), timing_(timing), cfg_(std::make_shared<const Config>(cfg)) {}

Collector::~Collector() = default;

void Collector::watchFolders(const ServerConfig& server) {
  if (server.Imap) return;  // its probes are looked for over IMAP
  if (watcher_)
    if (utils::Error e = watcher_->Add(server.MaildirPath))
      logger::Printf("Cannot watch maildir: {}; going on without watching it", e.Text());
  maildirs_->Watch(server.MaildirPath);
  for (const std::string& junk : server.JunkFolders)
    maildirs_->Watch(utils::JoinPath(server.MaildirPath, junk), /*readCur=*/true);
}

std::shared_ptr<Prober> Collector::newProber(const std::shared_ptr<const Config>& cfg, size_t index,
                                             std::chrono::steady_clock::time_point start) {
  const ServerConfig& server = cfg->Servers[index];
  auto prober = std::make_shared<Prober>(io_.get_executor(), cfg, index, timing_, metrics_, extended_.get(), *maildirs_,
                                         mailboxes_->For(server), &history_);
  if (running_)
    async::Spawn(io_.get_executor(), "prober " + server.Name,
                 runProber(prober, start, FirstProbeAfter(*cfg, index, cfg->Servers.size())));
  return prober;
}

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
  for (const ServerConfig& server : cfg.Servers) c->watchFolders(server);

  for (const ServerConfig& server : cfg.Servers) {
    // Configured names are valid UTF-8 (the YAML reader refuses others), so
    // a refusal here is a bug.
    if (!c->metrics_.InitSeries(server.Name) ||
        (!server.JunkFolders.empty() && !c->metrics_.InitJunkSeries(server.Name)))
      logger::Fatalf("internal error: metric series refused for server \"{}\"", server.Name);
    logUnusedMaildir(server);
  }
  if (cfg.ExtendedMetrics) c->extended_ = std::make_unique<ExtendedMetrics>();
  for (const ServerConfig& server : cfg.Servers) logUnusedAuthservId(server, cfg.ExtendedMetrics);

  c->configureHistory(cfg);
  // Sessions start idle: the first connection is made for the first probe.
  c->mailboxes_ = std::make_unique<ImapMailboxes>(io.get_executor(), c->cfg_->Servers);
  if (c->watcher_)
    c->monitor_ = std::make_unique<MailMonitor>(*c->watcher_, c->metrics_, c->pool_, cfg.DisableDeletion, &c->retired_,
                                                &c->history_);
  for (size_t i = 0; i < c->cfg_->Servers.size(); ++i) c->probers_.push_back(c->newProber(c->cfg_, i, {}));
  return c;
}

void Collector::Collect(prom::MetricSink& sink) {
  const bool first = !started_.exchange(true);
  if (first) {
    std::lock_guard lock(mu_);
    logger::Printf("Starting collector with interval {}\n", utils::FormatDuration(cfg_->Interval));
  }
  metrics_.Collect(sink);
  if (extended_) extended_->Collect(sink);
  if (first) start();
}

void Collector::start() {
  if (monitor_) async::Spawn(watcher_->get_executor(), "mail monitor", monitor_->Run());
  if (deliveryWatcher_)
    async::Spawn(deliveryWatcher_->get_executor(), "delivery watcher",
                 wakePollersOnDelivery(*deliveryWatcher_, *maildirs_));
  std::lock_guard lock(mu_);
  running_ = true;
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < probers_.size(); ++i)
    async::Spawn(io_.get_executor(), "prober " + probers_[i]->name(),
                 runProber(probers_[i], now, FirstProbeAfter(*cfg_, i, probers_.size())));
}

utils::Result<ConfigDiff> Collector::Apply(const Config& next) {
  std::lock_guard lock(mu_);
  if (std::optional<std::string> why = RestartOnlyChange(*cfg_, next)) return utils::Error(*why);
  auto cfg = std::make_shared<const Config>(next);
  ConfigDiff diff = DiffConfigs(*cfg_, *cfg);
  if (cfg->Interval != cfg_->Interval)
    if (std::optional<std::string> warning = IntervalWarning(*cfg)) logger::Printf("{}", *warning);
  mailboxes_->Add(cfg->Servers);
  if (monitor_) monitor_->SetDisableDeletion(cfg->DisableDeletion);

  // Stopped before their series go, so that nothing they still do brings
  // a series back.
  for (size_t old : diff.removed) probers_[old]->Stop();
  for (const std::string& name : diff.goneNames) {
    retired_.Retire(name);
    metrics_.DeleteSeries(name);
    if (extended_) extended_->DeleteSeries(name);
  }

  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<Prober>> probers;
  probers.reserve(cfg->Servers.size());
  for (size_t i = 0; i < cfg->Servers.size(); ++i) {
    const ConfigDiff::Entry& entry = diff.entries[i];
    const ServerConfig& server = cfg->Servers[i];
    if (entry.kind == ConfigDiff::Kind::Unchanged) {
      probers_[*entry.old]->Adopt(cfg, i);
      probers.push_back(probers_[*entry.old]);
      continue;
    }
    if (entry.kind == ConfigDiff::Kind::Changed) probers_[*entry.old]->Stop();
    retired_.Revive(server.Name);
    // Added ones start at 0; a changed server's series keep their values
    // (a junk count is made when it gains junk folders, and kept when it
    // loses them: a counter never goes back).
    const bool added = entry.kind == ConfigDiff::Kind::Added;
    if ((added && !metrics_.InitSeries(server.Name)) ||
        (!server.JunkFolders.empty() && !metrics_.InitJunkSeries(server.Name)))
      logger::Fatalf("internal error: metric series refused for server \"{}\"", server.Name);
    watchFolders(server);
    logUnusedMaildir(server);
    logUnusedAuthservId(server, cfg->ExtendedMetrics);
    probers.push_back(newProber(cfg, i, now));
  }
  probers_ = std::move(probers);
  // Removed servers' records go, a new length takes effect; stopped
  // probers write no record any more.
  configureHistory(*cfg);
  cfg_ = std::move(cfg);
  return diff;
}

void Collector::configureHistory(const Config& cfg) {
  std::vector<std::string> names;
  names.reserve(cfg.Servers.size());
  for (const ServerConfig& server : cfg.Servers) names.push_back(server.Name);
  history_.Configure(ProbeHistoryLength(cfg), cfg.Interval, names);
}

void Collector::Close() {
  std::fputs("Closing collector\n", stdout);
  std::fflush(stdout);
  if (watcher_) watcher_->Close();
  if (deliveryWatcher_) deliveryWatcher_->Close();
  if (mailboxes_) mailboxes_->Stop();
}

}  // namespace metrics
