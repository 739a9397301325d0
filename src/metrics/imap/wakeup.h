#pragma once
// What ends a long wait (an IDLE, a pause between searches): a time limit,
// or someone ringing. A cancelled timer alone cannot tell a wait that begins
// just after the cancel that it should not wait, so a flag goes with it.
// Touched only on one strand; not thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace metrics::imap {

class Wakeup {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Wakeup(const boost::asio::any_io_executor& executor) : timer_(executor) {}

  // Ends the current wait, or else every wait until Clear.
  void Ring() {
    rung_ = true;
    timer_.cancel();
  }
  // The owner has taken note of the ringing.
  void Clear() { rung_ = false; }
  // The limit of the next wait. Only when nobody waits.
  void Arm(Clock::time_point limit) { timer_.expires_at(limit); }
  bool Rung() const { return rung_; }
  // Rung, or the limit has passed: do not wait.
  bool Due() const { return rung_ || Clock::now() >= timer_.expiry(); }

  boost::asio::steady_timer& Timer() { return timer_; }

 private:
  boost::asio::steady_timer timer_;
  bool rung_ = false;
};

}  // namespace metrics::imap
