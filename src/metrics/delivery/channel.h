#pragma once
// How a delivery poller, of either kind (Maildir or IMAP), tells its prober
// that the probe turned up: the moment it was found, on a one-slot channel.

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "metrics/message/arrival_facts.h"

namespace metrics::delivery {

// What a poller reports of the message that held its token.
struct DetectionTime {
  // Taken right after reading the message, before removing it: the end of
  // the delivery's duration.
  std::chrono::steady_clock::time_point at;
  // How the message arrived, when the poller was asked to read it and could.
  std::optional<message::ArrivalFacts> arrival{};
  // The junk folder the probe was found in, as configured; empty when it
  // was found where probes are delivered.
  std::string junkFolder{};
  // The Maildir file's path, or over IMAP the folder's name.
  std::string where{};
  bool imap = false;
  // Whether the message was removed (not with disable_deletion, nor when
  // the IMAP server refused).
  bool removed = false;
};

// Carries at most one detection time, which stays there until received; a
// poller that gives up closes it empty instead. Sending never waits.
using DeliveryChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, DetectionTime)>;

}  // namespace metrics::delivery
