#include "metrics/delivery/maildir_poller.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/lane_pool.h"
#include "async/spawn.h"
#include "logger/std_logger.h"
#include "metrics/delivery/poller_control.h"
#include "utils/path.h"
#include "utils/tick_schedule.h"

namespace metrics::delivery {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A Maildir poller's control is also what its Maildir wakes when a file
// arrives in "new": one object, so the Maildir's hold on it ends with the
// poller.
class MaildirPollerControl final : public PollerControl, public maildir::Waiter {
 public:
  using PollerControl::PollerControl;
  void Wake() override { PollerControl::Wake(); }
};

struct PollerTask {
  std::shared_ptr<DeliveryChannel> channel;
  std::shared_ptr<PollerControl> control;
  std::shared_ptr<maildir::MaildirSite> site;
  async::LanePool* pool;
  std::string maildir;
  std::string token;
  PollerOptions options;
  std::string junkFolder{};  // as configured; empty for the Maildir itself
  // Shared by the pollers of one probe's folders: set by the one that found it.
  std::shared_ptr<std::atomic<bool>> found{};
};

// Waits for the next tick, or for a wake-up (not sooner than a short spacing
// after the last check), or for the end.
asio::awaitable<void> nextTurn(PollerControl& control, const utils::TickSchedule& schedule,
                               Clock::time_point lastCheck) {
  for (;;) {
    if (control.stopped) co_return;
    Clock::time_point due = schedule.Due();
    if (control.woken) due = std::min(due, lastCheck + kMinWokenCheckSpacing);
    if (due <= Clock::now()) co_return;
    control.timer().expires_at(due);
    co_await control.timer().async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> poll(PollerTask task) {
  PollerControl& control = *task.control;
  const Clock::time_point start = Clock::now();
  utils::TickSchedule schedule(start, task.options.period);
  Clock::time_point lastCheck{};  // long ago: a first wake-up checks at once
  for (;;) {
    co_await nextTurn(control, schedule, lastCheck);
    const Clock::time_point now = Clock::now();
    // Found in another folder: the channel holds what it found, or has
    // handed it over, and must not be closed.
    if (task.found->load()) co_return;
    if (control.stopped) {
      logger::Printf(
          "Stopped looking for token {} in maildir {} after {}: more than {} probes of its server are "
          "looked for past their time-out",
          task.token, task.maildir, utils::FormatDuration(now - start), kMaxLatePollersPerServer);
      task.channel->close();
      co_return;
    }
    if (now - start > task.options.lifetime) {
      logger::Printf("Stopped looking for token {} in maildir {} after {}", task.token, task.maildir,
                     utils::FormatDuration(task.options.lifetime));
      task.channel->close();
      co_return;
    }
    // A check woken by a new file leaves the ticks as they were.
    if (schedule.Due() <= now) schedule.Take(now);
    control.woken = false;
    lastCheck = now;

    const PollerOptions& o = task.options;
    std::shared_ptr<maildir::CheckTicket> ticket = task.site->check().Enqueue(
        {task.maildir, task.token, o.tokenTime, o.disableDeletion, o.readArrivalFacts, o.authservId});
    auto serve = [site = task.site, ticket] { return site->check().Serve(*ticket); };
    auto run = task.pool->Run(task.site->lane(), std::move(serve));
    std::optional<maildir::Found> found = co_await std::move(run);
    if (found) {
      task.found->store(true);
      DetectionTime detected{.at = found->at, .arrival = std::move(found->arrival), .junkFolder = task.junkFolder};
      // Not closed after it: closing a channel drops a value nobody has
      // received yet, and the prober may not be waiting at this moment.
      task.channel->try_send(boost::system::error_code(), std::move(detected));
      co_return;
    }
  }
}

}  // namespace

std::shared_ptr<DeliveryChannel> StartDeliveryPoller(const asio::any_io_executor& executor, maildir::Maildirs& maildirs,
                                                     std::string maildir, std::string token, PollerOptions options,
                                                     PollerGroup* group) {
  return StartFolderPollers(executor, maildirs, maildir, {}, std::move(token), std::move(options), group);
}

std::shared_ptr<DeliveryChannel> StartFolderPollers(const asio::any_io_executor& executor, maildir::Maildirs& maildirs,
                                                    const std::string& maildir,
                                                    const std::vector<std::string>& junkFolders, std::string token,
                                                    PollerOptions options, PollerGroup* group) {
  auto channel = std::make_shared<DeliveryChannel>(executor, 1);
  auto found = std::make_shared<std::atomic<bool>>(false);
  std::vector<PollerTask> tasks;
  std::vector<std::shared_ptr<PollerControl>> controls;
  auto add = [&](std::string path, std::string junkFolder) {
    auto control = std::make_shared<MaildirPollerControl>(asio::make_strand(executor));
    // A junk folder's filter may file the probe as seen, in "cur".
    std::shared_ptr<maildir::MaildirSite> site = maildirs.Site(path, !junkFolder.empty());
    site->AddWaiter(control, options.tokenTime);
    controls.push_back(control);
    tasks.push_back({channel, std::move(control), std::move(site), &maildirs.pool(), std::move(path), token, options,
                     std::move(junkFolder), found});
  };
  add(maildir, "");
  for (const std::string& junk : junkFolders) add(utils::JoinPath(maildir, junk), junk);
  if (group) group->Add(controls);
  for (PollerTask& task : tasks) {
    asio::any_io_executor strand = task.control->timer().get_executor();
    std::string name = "delivery poller " + task.maildir;
    async::Spawn(strand, std::move(name), poll(std::move(task)));
  }
  return channel;
}

}  // namespace metrics::delivery
