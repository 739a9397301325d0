#pragma once
// The Maildir delivery poller: after a probe has been submitted, checks the
// Maildir once per period (and at once when a file arrives in its "new"
// directory) until the probe's token turns up, and reports the moment it was
// found (and, when asked, how the message arrived) on a DeliveryChannel.
// It is bounded as lifetime.h (by age) and poller_group.h (by count) say.

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "metrics/delivery/channel.h"
#include "metrics/delivery/lifetime.h"
#include "metrics/delivery/poller_group.h"
#include "metrics/maildir/maildirs.h"

namespace metrics::delivery {

// Checks woken by new files come no closer together than this, so a burst
// of deliveries into a busy Maildir costs a few checks, not one per file.
inline constexpr std::chrono::milliseconds kMinWokenCheckSpacing{5};

struct PollerOptions {
  std::chrono::steady_clock::duration period = kPollPeriod;  // first check one period after start
  std::chrono::steady_clock::duration lifetime = PollerLifetime(utils::Duration::zero(), kPollPeriod);
  bool disableDeletion = false;
  // When the token was drawn: files read in full before then are not read
  // again for it.
  std::chrono::steady_clock::time_point tokenTime = std::chrono::steady_clock::now();
  // Read how the found message arrived (message/arrival_facts.h) and report it with
  // the detection time. Off: no read beyond the search for the token.
  bool readArrivalFacts = false;
  // The receiving host's id in Authentication-Results; empty: none are
  // looked for, only the hops are counted.
  std::string authservId{};
};

// Starts a poller task on `executor` (on a strand of its own) whose checks
// run on the Maildir's lane of `maildirs`; returns its channel at once.
// Nobody needs to read the channel. `maildirs` and its pool must outlive
// the task. `group`, when given, bounds the number of pollers it belongs to.
std::shared_ptr<DeliveryChannel> StartDeliveryPoller(const boost::asio::any_io_executor& executor,
                                                     maildir::Maildirs& maildirs, std::string maildir,
                                                     std::string token, PollerOptions options,
                                                     PollerGroup* group = nullptr);

// As StartDeliveryPoller, and besides a poller for each of `junkFolders`:
// Maildir++ sub-folders of `maildir` (".Junk"), each a Maildir of its own in
// `maildirs`, whose "cur" directory is read as well as "new". All report on
// the one channel; a detection in a junk folder carries its name as
// configured. Once one has found the probe, the others end at their next
// turn, without another check. They count in `group` as one.
std::shared_ptr<DeliveryChannel> StartFolderPollers(const boost::asio::any_io_executor& executor,
                                                    maildir::Maildirs& maildirs, const std::string& maildir,
                                                    const std::vector<std::string>& junkFolders, std::string token,
                                                    PollerOptions options, PollerGroup* group = nullptr);

}  // namespace metrics::delivery
