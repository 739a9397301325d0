#include "metrics/delivery/imap_poller.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/spawn.h"
#include "async/strand.h"
#include "logger/std_logger.h"
#include "metrics/delivery/poller_control.h"

namespace metrics::delivery {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct ImapPollerTask {
  std::shared_ptr<DeliveryChannel> channel;
  std::shared_ptr<PollerControl> control;
  std::shared_ptr<imap::Mailbox> mailbox;
  std::string token;
  ImapPollerOptions options;
};

// Returns once the poller's group has ended it, or when the find wins and
// this wait is cancelled. Nothing wakes an IMAP poller (the mailbox session
// does its own waking), so the timer is cancelled for no other reason.
asio::awaitable<void> untilStopped(PollerControl& control) {
  if (control.stopped) co_return;
  control.timer().expires_at(Clock::time_point::max());
  co_await control.timer().async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> poll(ImapPollerTask task) {
  using namespace asio::experimental::awaitable_operators;
  const Clock::time_point start = Clock::now();
  const ImapPollerOptions& o = task.options;
  imap::Query query{task.token, o.junkFolders, o.disableDeletion, o.tokenTime};
  // Named operands: g++ 12 destroys twice a temporary with a destructor that
  // is an argument inside a co_await expression. The find whose wait loses
  // to the stop is cancelled, which ends its search in the session.
  auto find = task.mailbox->Find(std::move(query), start + o.lifetime);
  auto stop = untilStopped(*task.control);
  auto first = co_await (std::move(find) || std::move(stop));

  const std::string after = utils::FormatDuration(Clock::now() - start);
  if (first.index() == 1) {
    logger::Printf(
        "Stopped looking for token {} in {} after {}: more than {} probes of its server are looked for "
        "past their time-out",
        task.token, o.mailboxName, after, kMaxLatePollersPerServer);
    task.channel->close();
    co_return;
  }
  utils::Result<std::optional<imap::Found>> result = std::get<0>(std::move(first));
  if (!result) {
    // The session has logged this failure when it began; the line says what
    // it cost: this probe is no longer looked for.
    logger::Printf("Stopped looking for token {} in {} after {}: {}", task.token, o.mailboxName, after,
                   result.error().Text());
    task.channel->close();
    co_return;
  }
  if (!*result) {
    logger::Printf("Stopped looking for token {} in {} after {}", task.token, o.mailboxName,
                   utils::FormatDuration(o.lifetime));
    task.channel->close();
    co_return;
  }
  const imap::Found& found = **result;
  if (found.removal)
    logger::Printf("Cannot remove the probe with token {} from {} (folder {}): {}", task.token, o.mailboxName,
                   found.folder, found.removal.Text());
  DetectionTime detected{
      .at = found.detectedAt, .where = found.folder, .imap = true, .removed = !o.disableDeletion && !found.removal};
  if (std::find(o.junkFolders.begin(), o.junkFolders.end(), found.folder) != o.junkFolders.end())
    detected.junkFolder = found.folder;
  // Not closed after it: closing a channel drops a value nobody has received
  // yet, and the prober may not be waiting at this moment.
  task.channel->try_send(boost::system::error_code(), std::move(detected));
}

}  // namespace

std::shared_ptr<DeliveryChannel> StartImapDeliveryPoller(const asio::any_io_executor& executor,
                                                         std::shared_ptr<imap::Mailbox> mailbox, std::string token,
                                                         ImapPollerOptions options, PollerGroup* group) {
  auto channel = std::make_shared<DeliveryChannel>(executor, 1);
  asio::any_io_executor strand = async::MakeStrand(executor);
  auto control = std::make_shared<PollerControl>(strand);
  if (group) group->Add(control);
  std::string name = "delivery poller " + options.mailboxName;
  ImapPollerTask task{channel, control, std::move(mailbox), std::move(token), std::move(options)};
  async::Spawn(strand, std::move(name), poll(std::move(task)));
  return channel;
}

}  // namespace metrics::delivery
