#pragma once
// What others may do to a running delivery poller, of either kind (Maildir
// or IMAP): wake it for a check at once (as a new file in its Maildir does),
// or end it, as PollerGroup does to the oldest of a server's pollers.
//
// Thread-safety: Wake and Stop may be called from any thread; the flags and
// the timer are touched only on the poller's strand.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace metrics::delivery {

// Lives on the poller's strand, like the poller's timer.
class PollerControl : public std::enable_shared_from_this<PollerControl> {
 public:
  explicit PollerControl(boost::asio::any_io_executor strand) : strand_(strand), timer_(strand) {}

  void Wake() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->woken = true;
      self->timer_.cancel();
    });
  }
  void Stop() {
    boost::asio::post(strand_, [self = shared_from_this()] {
      self->stopped = true;
      self->timer_.cancel();
    });
  }

  boost::asio::steady_timer& timer() { return timer_; }

  // Touched only on the strand.
  bool woken = false;
  bool stopped = false;

 private:
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;
};

}  // namespace metrics::delivery
