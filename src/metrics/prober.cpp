#include "metrics/prober.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "async/spawn.h"
#include "logger/std_logger.h"
#include "metrics/delivery/imap_poller.h"
#include "metrics/delivery/maildir_poller.h"
#include "metrics/probe_message.h"
#include "metrics/probe_records.h"
#include "metrics/smtp/client.h"
#include "metrics/token.h"
#include "utils/duration.h"
#include "utils/tick_schedule.h"

namespace metrics {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Series lookups by a configured name cannot be refused; if one is, the
// metric set is broken and the process must not go on reporting from it.
void must(bool updated, const std::string& server) {
  if (!updated) logger::Fatalf("internal error: metric update refused for server \"{}\"", server);
}

// What the SMTP client needs of a server's configuration.
smtp::Settings submissionSettings(const ServerConfig& server, const ProbePlan& plan) {
  return {.host = server.SMTPHost,
          .port = server.SMTPPort,
          .username = server.Username,
          .password = server.Password,
          .from = server.From,
          .to = server.To,
          .tlsPolicy = plan.tlsPolicy};
}

// Tells the prober that a probe task has ended, however it ended.
using EndSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

bool coinFlip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

// The detection time if it arrives within `timeout`, else nullopt. When both
// are ready at the first look, either may win, each with an equal chance.
asio::awaitable<std::optional<delivery::DetectionTime>> awaitDelivery(delivery::DeliveryChannel& delivery,
                                                                      utils::Duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (timeout <= utils::Duration::zero()) {
    std::optional<delivery::DetectionTime> detected;
    if (delivery.ready() && coinFlip())
      delivery.try_receive([&](boost::system::error_code ec, delivery::DetectionTime t) {
        if (!ec) detected = t;
      });
    co_return detected;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  // Named operands: g++ 12 destroys twice a temporary with a destructor that
  // is an argument inside a co_await expression.
  auto received = delivery.async_receive(asio::as_tuple(asio::use_awaitable));
  auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto first = co_await (std::move(received) || std::move(expired));
  if (first.index() == 0) {
    auto [ec, detected] = std::get<0>(first);
    if (!ec) co_return detected;
    // Closed empty: the poller gave up. It never does before the time-out,
    // but should it, the probe still ends at its time-out.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::nullopt;
}

// A late probe's poller goes on looking: what it finds, or that it gave
// up, completes the probe's record. Runs as a task of its own, so the
// prober's next probe does not wait for it; the poller's lifetime bounds it.
asio::awaitable<void> watchLateProbe(history::ProbeHistory& history, std::string server, uint64_t id,
                                     std::shared_ptr<delivery::DeliveryChannel> delivery, int64_t startMs,
                                     Clock::time_point start) {
  auto [ec, detected] = co_await delivery->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    history.Update(server, id, [](history::ProbeRecord& r) { r.givenUp = true; });
    co_return;
  }
  const int64_t atMs = startMs + std::chrono::duration_cast<std::chrono::milliseconds>(detected.at - start).count();
  // Named, not a structured binding: clang 14 (the fuzz build) cannot
  // capture those.
  const delivery::DetectionTime& found = detected;
  history.Update(server, id, [&](history::ProbeRecord& r) { r.foundLater = FoundByPoller(found, atMs); });
}

}  // namespace

Prober::Prober(asio::any_io_executor executor, std::shared_ptr<const Config> cfg, size_t index,
               const ProbeTiming& timing, Metrics& metrics, ExtendedMetrics* extended, maildir::Maildirs& maildirs,
               std::shared_ptr<imap::Mailbox> mailbox, history::ProbeHistory* history)
    : executor_(std::move(executor)),
      name_(cfg->Servers.at(index).Name),
      settings_{cfg, &cfg->Servers.at(index)},
      plan_(PlanProbes(*settings_.server)),
      timing_(timing),
      metrics_(metrics),
      extended_(extended),
      maildirs_(maildirs),
      mailbox_(std::move(mailbox)),
      ticker_(executor_),
      history_(history) {}

Prober::Settings Prober::settings() const {
  std::lock_guard lock(settingsMu_);
  return settings_;
}

bool Prober::stopped() const {
  std::lock_guard lock(recordMu_);
  return stopped_;
}

template <typename Record>
void Prober::recordUnlessStopped(Record&& record) {
  std::lock_guard lock(recordMu_);
  if (!stopped_) record();
}

void Prober::Adopt(std::shared_ptr<const Config> cfg, size_t index) {
  {
    std::lock_guard lock(settingsMu_);
    const ServerConfig* server = &cfg->Servers.at(index);
    settings_ = {std::move(cfg), server};
  }
  wake();
}

void Prober::wake() {
  std::lock_guard lock(tickerMu_);
  // A wait under way ends at once; otherwise the next one will.
  if (ticker_.cancel() == 0) woken_ = true;
}

void Prober::Stop() {
  {
    std::lock_guard lock(recordMu_);
    stopped_ = true;
    if (history_) history_->Abandon(name_, runningRecord_);
  }
  wake();
}

asio::awaitable<void> Prober::Run(Clock::time_point start, Clock::duration firstAfter) {
  Clock::duration interval = settings().cfg->Interval;
  // ValidateConfig keeps such a configuration out of the service; a ticker
  // without a period could not run anyway.
  if (interval <= Clock::duration::zero()) co_return;
  firstAfter = std::clamp<Clock::duration>(firstAfter, {}, interval);
  utils::TickSchedule schedule(start, interval, firstAfter);
  // The tick the next one follows by an interval: the one taken last, or,
  // before the first, the one that first tick would have followed.
  Clock::time_point previous = start + firstAfter - interval;
  while (!stopped()) {
    if (const Clock::duration now = settings().cfg->Interval; now != interval && now > Clock::duration::zero()) {
      interval = now;
      schedule = utils::TickSchedule(previous, interval);
    }
    // One wait, on the timer alone, which a wake cancels: waiting for the
    // first of a tick and a wake signal kept two more coroutine frames and
    // their group's state alive, and a channel for the signal, 3.7 KiB a
    // prober for as long as it waits, most of what an idle one holds.
    const Clock::time_point due = schedule.Due();
    auto token = asio::as_tuple(asio::use_awaitable);
    co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
        [this, due](auto handler) {
          std::lock_guard lock(tickerMu_);
          ticker_.expires_at(std::exchange(woken_, false) ? Clock::time_point::min() : due);
          ticker_.async_wait(std::move(handler));
        },
        token);
    if (Clock::now() < due) continue;  // woken: stopped, or a new interval
    schedule.Take(Clock::now());
    previous = schedule.Due() - interval;
    co_await probeAsTask();
  }
}

asio::awaitable<void> Prober::probeAsTask() {
  auto ended = std::make_shared<EndSignal>(executor_, 1);
  async::Spawn(executor_, "probe " + name_, probe(settings(), weak_from_this().lock()),
               [ended](bool) { ended->try_send(boost::system::error_code()); });
  co_await ended->async_receive(asio::as_tuple(asio::use_awaitable));
}

// `keepAlive` holds the prober (when a shared_ptr owns it) for as long as
// the probe runs, however soon it is let go.
asio::awaitable<void> Prober::probe(Settings settings, std::shared_ptr<Prober> keepAlive) {
  (void)keepAlive;
  const Config& cfg = *settings.cfg;
  // `settings` holds the configuration it points into for the whole probe.
  const ServerConfig& server = *settings.server;
  const std::string& name = server.Name;
  logger::Printf("Starting probe for config: {}", name);
  if (timing_.beforeProbe) timing_.beforeProbe(name);
  // Taken before the draw: whatever was read in full before this moment
  // cannot hold the token, and the checks need not read it again.
  const Clock::time_point tokenTime = Clock::now();
  const std::string token = generateToken();
  std::string message = BuildProbeMessage(token, server);
  const utils::Duration retryDelay = plan_.retryDelay;

  smtp::SendReport report;
  const Clock::time_point start = Clock::now();
  const int64_t startMs = UnixMs(std::chrono::system_clock::now());
  uint64_t record = 0;  // the probe's record in the history; 0: none
  recordUnlessStopped([&] {
    if (history_) record = runningRecord_ = history_->Begin(name, startMs, token);
  });
  auto submission =
      smtp::SendMail(std::move(message), submissionSettings(server, plan_), {.deadline = start + kMaxSubmissionTime},
                     extended_ || record != 0 ? &report : nullptr);
  const utils::Error sendError = co_await std::move(submission);
  if (sendError) {
    logger::Printf("Failed to send mail: {}", sendError.Text());
    // Whether the failure is counted or not, the step it failed in is told.
    recordUnlessStopped([&] {
      if (extended_) must(extended_->RecordSubmission(name, report), name);
    });
    // An isolated failure under max_retries 2 or more is only logged, and
    // the next attempt is the next scheduled probe. But a server that
    // refuses every submission must not keep its last success for ever: once
    // max_retries of them in a row have failed, the run counts as one failed
    // send, and a new run begins.
    const bool retried = server.MaxRetries >= 2;
    const bool counted = !retried || ++failedInARow_ >= server.MaxRetries;
    if (counted) {
      failedInARow_ = 0;
      recordUnlessStopped([&] {
        must(metrics_.sendFailures.Add(name, 1), name);
        must(metrics_.deliverSuccess.Set(name, 0), name);
      });
    }
    recordUnlessStopped([&] {
      if (history_)
        history_->Complete(name, record, [&](history::ProbeRecord& r) {
          r.outcome = history::Outcome::FailedSend;
          r.failureCounted = counted;
          r.error = history::Shown(sendError.Text());
          r.steps = StepRecords(report);
          r.tls = TlsRecordOf(report);
        });
    });
    if (retried && retryDelay > utils::Duration::zero()) {
      asio::steady_timer sleep(co_await asio::this_coro::executor, retryDelay);
      co_await sleep.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return;
  }
  failedInARow_ = 0;
  logger::Printf("Mail sent successfully for config: {}", name);
  const double sendSeconds = utils::Seconds(Clock::now() - start);
  recordUnlessStopped([&] {
    must(metrics_.lastSendDuration.Set(name, sendSeconds), name);
    must(metrics_.sendDurationHist.Observe(name, sendSeconds), name);
    if (extended_) must(extended_->RecordSubmission(name, report), name);
    if (history_)
      history_->Update(name, record, [&](history::ProbeRecord& r) {
        r.sendSeconds = sendSeconds;
        r.steps = StepRecords(report);
        r.tls = TlsRecordOf(report);
      });
  });

  std::shared_ptr<delivery::DeliveryChannel> delivery = waitForDelivery(cfg, server, token, tokenTime);
  const std::optional<delivery::DetectionTime> detected = co_await awaitDelivery(*delivery, cfg.Timeout);
  if (detected) {
    const double deliverSeconds = utils::Seconds(detected->at - start);
    // Delivered all the same: classed as junk is a fact about the message.
    // The success is set last, so a scrape that shows it shows everything
    // else this delivery records too (junk count, time, arrival facts).
    const bool junk = !detected->junkFolder.empty();
    recordUnlessStopped([&] {
      if (junk) must(metrics_.junkDeliveries.Add(name, 1), name);
      must(metrics_.lastDeliverDuration.Set(name, deliverSeconds), name);
      must(metrics_.deliverDurationHist.Observe(name, deliverSeconds), name);
      must(metrics_.lastDeliverTime.SetToCurrentTime(name), name);
      if (extended_) must(extended_->RecordArrival(name, detected->arrival), name);
      if (history_)
        history_->Complete(name, record, [&](history::ProbeRecord& r) {
          r.outcome = history::Outcome::Delivered;
          r.deliverySeconds = deliverSeconds;
          r.found = FoundByPoller(*detected, startMs + static_cast<int64_t>(deliverSeconds * 1000));
          TakeArrival(detected->arrival, r);
        });
      must(metrics_.deliverSuccess.Set(name, 1), name);
    });
    logger::Printf("Mail delivered successfully for config: {}", name);
    if (junk) logger::Printf("Mail delivered to junk folder {} for config: {}", detected->junkFolder, name);
  } else {
    // The poller goes on, so a late message is still found and removed.
    bool watchLate = false;
    recordUnlessStopped([&] {
      must(metrics_.deliverSuccess.Set(name, 0), name);
      must(metrics_.lateMails.Add(name, 1), name);
      if (history_) {
        history_->Complete(name, record, [](history::ProbeRecord& r) { r.outcome = history::Outcome::Late; });
        watchLate = record != 0;
      }
    });
    logger::Printf("Mail delivery timed out for config: {}", name);
    if (watchLate)
      async::Spawn(executor_, "late probe " + name, watchLateProbe(*history_, name, record, delivery, startMs, start));
  }
}

std::shared_ptr<delivery::DeliveryChannel> Prober::waitForDelivery(const Config& cfg, const ServerConfig& server,
                                                                   const std::string& token,
                                                                   Clock::time_point tokenTime) {
  if (mailbox_) return waitForImapDelivery(cfg, server, token, tokenTime);  // exactly for servers with `imap`
  delivery::PollerOptions options;
  options.period = timing_.pollPeriod;
  options.lifetime = delivery::PollerLifetime(cfg.Timeout, cfg.Interval, timing_.pollPeriod);
  options.disableDeletion = cfg.DisableDeletion;
  options.tokenTime = tokenTime;
  if (extended_) {
    options.readArrivalFacts = true;
    options.authservId = server.AuthservId;
  }
  return delivery::StartFolderPollers(executor_, maildirs_, server.MaildirPath, server.JunkFolders, token, options,
                                      &pollers_);
}

// Arrival facts are not read over IMAP (delivery/imap_poller.h): with
// extended_metrics the server's hop and authentication series stay empty.
std::shared_ptr<delivery::DeliveryChannel> Prober::waitForImapDelivery(const Config& cfg, const ServerConfig& server,
                                                                       const std::string& token,
                                                                       Clock::time_point tokenTime) {
  delivery::ImapPollerOptions options;
  options.lifetime = delivery::PollerLifetime(cfg.Timeout, cfg.Interval, timing_.pollPeriod);
  options.disableDeletion = cfg.DisableDeletion;
  options.junkFolders = server.JunkFolders;
  options.mailboxName = plan_.imapMailboxName;
  options.tokenTime = tokenTime;
  return delivery::StartImapDeliveryPoller(executor_, mailbox_, token, std::move(options), &pollers_);
}

}  // namespace metrics
