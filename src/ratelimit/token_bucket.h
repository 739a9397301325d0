#pragma once
// The counting core of the rate limiter, free of timers so its arithmetic can
// be driven tick by tick. Thread-safe: any number of takers and refillers.

#include <atomic>
#include <cstdint>

namespace ratelimit {

class TokenBucket {
 public:
  // Starts full. `size` must be positive.
  explicit TokenBucket(int64_t size) : size_(size), tokens_(size) {}

  // Takes one token if there is one; never waits.
  bool TryTake();
  // Adds one token if there is room; a token for a full bucket is dropped.
  bool Refill();

  int64_t Available() const { return tokens_.load(std::memory_order_relaxed); }
  int64_t Size() const { return size_; }

 private:
  const int64_t size_;
  std::atomic<int64_t> tokens_;
};

}  // namespace ratelimit
