#include "metrics/delivery/maildir_poller.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>

#include "async/lane_pool.h"
#include "async/spawn.h"
#include "async/strand.h"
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
  // A new file came after the token was drawn: the first check comes at once.
  bool checkAtOnce = false;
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

// The moment a poller started at `start` gives up; saturates instead of
// overflowing for lifetimes of centuries.
Clock::time_point endOfLife(Clock::time_point start, Clock::duration lifetime) {
  return lifetime > Clock::time_point::max() - start ? Clock::time_point::max() : start + lifetime;
}

// Ends the poller, with its line, when it was stopped or has reached its
// end of life; false when it goes on.
bool giveUp(const PollerTask& task, Clock::time_point start) {
  const Clock::time_point now = Clock::now();
  if (task.control->stopped) {
    logger::Printf(
        "Stopped looking for token {} in maildir {} after {}: more than {} probes of its server are "
        "looked for past their time-out",
        task.token, task.maildir, utils::FormatDuration(now - start), kMaxLatePollersPerServer);
  } else if (now >= endOfLife(start, task.options.lifetime)) {
    logger::Printf("Stopped looking for token {} in maildir {} after {}", task.token, task.maildir,
                   utils::FormatDuration(task.options.lifetime));
  } else {
    return false;
  }
  task.channel->close();
  return true;
}

// What became of a check handed to the Maildir's lane; touched on the
// poller's strand only.
struct LaneOutcome {
  bool done = false;
  std::optional<maildir::Found> found;
  std::exception_ptr error;
};

// Runs `request` on the Maildir's lane and waits for it, but only until
// the poller is stopped or reaches `deadline`: a lane held by a read that
// blocks (a hung network file system) must not keep pollers past their
// lifetime or their server's cap, one more piling up per interval. False
// when it stopped waiting; the request is then withdrawn if its pass has
// not begun. Wake-ups meanwhile are kept for the next turn.
asio::awaitable<bool> checkOnLane(const PollerTask& task, const maildir::CheckRequest& request,
                                  Clock::time_point deadline, std::optional<maildir::Found>& found) {
  PollerControl& control = *task.control;
  std::shared_ptr<maildir::CheckTicket> ticket = task.site->check().Enqueue(request);
  auto outcome = std::make_shared<LaneOutcome>();
  task.pool->Post(task.site->lane(), [site = task.site, ticket, outcome, control = task.control] {
    LaneOutcome result;
    result.done = true;
    try {
      result.found = site->check().Serve(*ticket);
    } catch (...) {
      result.error = std::current_exception();
    }
    asio::post(control->timer().get_executor(), [outcome, control, result = std::move(result)]() mutable {
      *outcome = std::move(result);
      control->timer().cancel();
    });
  });
  while (!outcome->done && !control.stopped && Clock::now() < deadline) {
    control.timer().expires_at(deadline);
    co_await control.timer().async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (!outcome->done) {
    task.site->check().Withdraw(ticket);
    co_return false;
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  found = std::move(outcome->found);
  co_return true;
}

asio::awaitable<void> poll(PollerTask task) {
  PollerControl& control = *task.control;
  const Clock::time_point start = Clock::now();
  utils::TickSchedule schedule(start, task.options.period);
  Clock::time_point lastCheck{};  // long ago: a first wake-up checks at once
  if (task.checkAtOnce) control.woken = true;
  for (;;) {
    co_await nextTurn(control, schedule, lastCheck);
    // Found in another folder: the channel holds what it found, or has
    // handed it over, and must not be closed.
    if (task.found->load() || giveUp(task, start)) co_return;
    const Clock::time_point now = Clock::now();
    // A check woken by a new file leaves the ticks as they were, and writes
    // its line only when it finds the token: a burst of deliveries wakes
    // every waiting poller many times a second.
    const bool scheduled = schedule.Due() <= now;
    if (scheduled) schedule.Take(now);
    control.woken = false;
    lastCheck = now;

    const PollerOptions& o = task.options;
    // A named request, not a braced temporary in the co_await: g++ 12
    // destroys such a temporary coroutine argument twice.
    const maildir::CheckRequest request{task.maildir,       task.token,   o.tokenTime, o.disableDeletion,
                                        o.readArrivalFacts, o.authservId, !scheduled};
    std::optional<maildir::Found> found;
    const bool checked = co_await checkOnLane(task, request, endOfLife(start, o.lifetime), found);
    if (!checked) {
      if (!task.found->load()) (void)giveUp(task, start);  // stopped or at its end: it gives up
      co_return;
    }
    if (found) {
      task.found->store(true);
      DetectionTime detected{.at = found->at,
                             .arrival = std::move(found->arrival),
                             .junkFolder = task.junkFolder,
                             .where = std::move(found->file),
                             .removed = found->removed};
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
    auto control = std::make_shared<MaildirPollerControl>(async::MakeStrand(executor));
    // A junk folder's filter may file the probe as seen, in "cur".
    std::shared_ptr<maildir::MaildirSite> site = maildirs.Site(path, !junkFolder.empty());
    const bool checkAtOnce = site->AddWaiter(control, options.tokenTime);
    controls.push_back(control);
    tasks.push_back({channel, std::move(control), std::move(site), &maildirs.pool(), std::move(path), token, options,
                     std::move(junkFolder), found, checkAtOnce});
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
