#pragma once
// The delivery poller: after a probe has been submitted, checks the Maildir
// once per period (and at once when a file arrives in its "new" directory)
// until the probe's token turns up, and reports the moment it was found
// (and, when asked, how the message arrived) on a one-slot channel.
//
// Bounds: a message that never arrives must not leave its poller (and its
// log line per check) running for the life of the process, yet a poller
// must always outlive its prober's wait, so that a late message is still
// found and removed.
// - By age: a poller gives up PollerLifetime() after its start: the probe's
//   time-out plus a grace of ten times the longer of time-out and interval,
//   at least sixty poll periods (a minute), at most an hour. So with
//   `timeout: 90m` it looks for 2 h 30 min, with `timeout: 24h` for 25 h.
// - By count: a server's probes never overlap, so at most one of its
//   pollers is within its prober's wait; of the others, past their
//   time-out, at most kMaxLatePollersPerServer go on, the oldest giving way
//   to a newer one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "metrics/maildir/check.h"
#include "metrics/maildir/maildirs.h"
#include "utils/duration.h"

namespace metrics::maildir {

// Carries at most one detection time, which stays there until received; a
// poller that gives up closes it empty instead. Sending never waits.
using DeliveryChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DetectionTime)>;

inline constexpr std::chrono::seconds kPollPeriod{1};
inline constexpr int kPollerGraceFactor = 10;
inline constexpr int kMinPollerGraceChecks = 60;
inline constexpr std::chrono::hours kMaxPollerGrace{1};
inline constexpr size_t kMaxLatePollersPerServer = 60;
// Checks woken by new files come no closer together than this, so a burst
// of deliveries into a busy Maildir costs a few checks, not one per file.
inline constexpr std::chrono::milliseconds kMinWokenCheckSpacing{5};

// How long a poller keeps looking, counted from its start: `timeout` (none
// when not positive) plus the grace explained above. Saturates instead of
// overflowing.
std::chrono::steady_clock::duration PollerLifetime(utils::Duration timeout, utils::Duration interval,
                                                   std::chrono::steady_clock::duration pollPeriod = kPollPeriod);

struct PollerOptions {
  std::chrono::steady_clock::duration period = kPollPeriod;  // first check one period after start
  std::chrono::steady_clock::duration lifetime = PollerLifetime(utils::Duration::zero(), kPollPeriod);
  bool disableDeletion = false;
  // When the token was drawn: files read in full before then are not read
  // again for it.
  std::chrono::steady_clock::time_point tokenTime = std::chrono::steady_clock::now();
  // Read how the found message arrived (arrival_facts.h) and report it with
  // the detection time. Off: no read beyond the search for the token.
  bool readArrivalFacts = false;
  // The receiving host's id in Authentication-Results; empty: none are
  // looked for, only the hops are counted.
  std::string authservId{};
};

class PollerControl;

// The pollers of one server, so their number stays bounded.
class PollerGroup {
 public:
  explicit PollerGroup(size_t maxPollers = kMaxLatePollersPerServer + 1) : max_(maxPollers) {}
  // Counts a new poller in; when that makes too many, the oldest still
  // looking is ended.
  void Add(const std::shared_ptr<PollerControl>& poller);
  // Counts the pollers of one probe's folders in as one: they are ended
  // together, and a probe's many folders never end each other.
  void Add(const std::vector<std::shared_ptr<PollerControl>>& pollers);

 private:
  const size_t max_;
  std::mutex mu_;
  // Oldest first. A vector, not a deque: a deque allocates half a KiB
  // before its first element, for every configured server, and at most
  // max_ + 1 units are ever here.
  std::vector<std::vector<std::weak_ptr<PollerControl>>> pollers_;
};

// Starts a poller task on `executor` (on a strand of its own) whose checks
// run on the Maildir's lane of `maildirs`; returns its channel at once.
// Nobody needs to read the channel. `maildirs` and its pool must outlive
// the task. `group`, when given, bounds the number of pollers it belongs to.
std::shared_ptr<DeliveryChannel> StartDeliveryPoller(const boost::asio::any_io_executor& executor,
                                                     Maildirs& maildirs, std::string maildir, std::string token,
                                                     PollerOptions options, PollerGroup* group = nullptr);

// As StartDeliveryPoller, and besides a poller for each of `junkFolders`:
// Maildir++ sub-folders of `maildir` (".Junk"), each a Maildir of its own in
// `maildirs`, whose "cur" directory is read as well as "new". All report on
// the one channel; a detection in a junk folder carries its name as
// configured. Once one has found the probe, the others end at their next
// turn, without another check. They count in `group` as one.
std::shared_ptr<DeliveryChannel> StartFolderPollers(const boost::asio::any_io_executor& executor, Maildirs& maildirs,
                                                    const std::string& maildir,
                                                    const std::vector<std::string>& junkFolders, std::string token,
                                                    PollerOptions options, PollerGroup* group = nullptr);

}  // namespace metrics::maildir
