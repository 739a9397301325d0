#pragma once
// The delivery poller: after a probe has been submitted, checks the Maildir
// once per period until the probe's token turns up, and reports the moment
// it was found on a one-slot channel.
//
// Bound: a message that never arrives must not leave its poller (and its
// log line per check) running for the life of the process. A poller gives up
// PollerLifetime() after its start: ten times the longer of the probe
// time-out and interval, at least sixty poll periods (a minute), at most an
// hour. With probes that never overlap this keeps about ten pollers per
// server at most, while a message that arrives well after its prober
// stopped waiting is still found and removed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "metrics/maildir/check.h"
#include "utils/duration.h"

namespace metrics::maildir {

// Carries at most one detection time, then is closed. Sending never waits.
using DeliveryChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DetectionTime)>;

inline constexpr std::chrono::seconds kPollPeriod{1};
inline constexpr int kPollerLifetimeFactor = 10;
inline constexpr int kMinPollerLifetimeChecks = 60;
inline constexpr std::chrono::hours kMaxPollerLifetime{1};

// How long a poller keeps looking, as explained above.
std::chrono::steady_clock::duration PollerLifetime(utils::Duration timeout, utils::Duration interval,
                                                   std::chrono::steady_clock::duration pollPeriod = kPollPeriod);

struct PollerOptions {
  std::chrono::steady_clock::duration period = kPollPeriod;  // first check one period after start
  std::chrono::steady_clock::duration lifetime = kMaxPollerLifetime;
  bool disableDeletion = false;
};

// Starts a poller task on `executor` whose checks run on `pool`; returns its
// channel at once. Nobody needs to read the channel. `pool` must outlive the
// task.
std::shared_ptr<DeliveryChannel> StartDeliveryPoller(const boost::asio::any_io_executor& executor,
                                                     boost::asio::thread_pool& pool, std::string maildir,
                                                     std::string token, PollerOptions options);

}  // namespace metrics::maildir
