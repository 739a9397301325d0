#pragma once
// The delivery poller of a server whose probes are looked for over IMAP: a
// find for the probe's token in the server's shared mailbox session, in the
// watched folder and the junk folders, reported on the same one-slot channel
// as a Maildir poller's, with the same bounds: it gives up PollerLifetime()
// after its start (so a message that comes after the time-out is still found
// and removed), and it counts in the server's PollerGroup, where a newer one
// may end it.
//
// How the message arrived (hops, Authentication-Results) is not read over
// IMAP: that would cost a FETCH of the header per probe, and the detection
// comes from the mailbox session, which searches on behalf of every poller
// at once. With `extended_metrics` those series are left out for the server.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "metrics/delivery/channel.h"
#include "metrics/delivery/lifetime.h"
#include "metrics/delivery/poller_group.h"
#include "metrics/imap/mailbox.h"

namespace metrics::delivery {

struct ImapPollerOptions {
  std::chrono::steady_clock::duration lifetime = PollerLifetime(utils::Duration::zero(), kPollPeriod);
  bool disableDeletion = false;
  // Searched besides the mailbox's folder; a probe found in one is reported
  // with DetectionTime::junkFolder set to its name.
  std::vector<std::string> junkFolders{};
  // How log lines name the mailbox (ImapMailboxName).
  std::string mailboxName{};
  // When the token was drawn (imap::Query::tokenTime); the earliest time
  // when unknown.
  std::chrono::steady_clock::time_point tokenTime = std::chrono::steady_clock::time_point::min();
};

// Starts the poller task on `executor` (on a strand of its own); returns its
// channel at once. Nobody needs to read the channel. `group`, when given,
// bounds the number of pollers it belongs to and must outlive the task.
std::shared_ptr<DeliveryChannel> StartImapDeliveryPoller(const boost::asio::any_io_executor& executor,
                                                         std::shared_ptr<imap::Mailbox> mailbox, std::string token,
                                                         ImapPollerOptions options, PollerGroup* group = nullptr);

}  // namespace metrics::delivery
