#include "ratelimit/token_bucket.h"

namespace ratelimit {

bool TokenBucket::TryTake() {
  int64_t have = tokens_.load(std::memory_order_relaxed);
  while (have > 0) {
    if (tokens_.compare_exchange_weak(have, have - 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

bool TokenBucket::Refill() {
  int64_t have = tokens_.load(std::memory_order_relaxed);
  while (have < size_) {
    if (tokens_.compare_exchange_weak(have, have + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

}  // namespace ratelimit
