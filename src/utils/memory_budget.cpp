/*
 * Keeps the byte count under a mutex; a refused take releases the lock before the shortage hook
 * runs, so the hook may call Give.
 */
#include "utils/memory_budget.h"

namespace utils {

uint64_t MemoryBudget::Used() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool MemoryBudget::TryTake(uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    // Take can push used_ past the limit, hence the check before subtracting.
    if (used_ == 0 || (used_ <= limit_ && bytes <= limit_ - used_)) {
      used_ += bytes;
      return true;
    }
  }
  AskForRoom();
  return false;
}

void MemoryBudget::Take(uint64_t bytes) {
  std::lock_guard lock(mu_);
  used_ += bytes;
}

void MemoryBudget::Give(uint64_t bytes) {
  std::lock_guard lock(mu_);
  used_ = bytes > used_ ? 0 : used_ - bytes;
}

void MemoryBudget::AskForRoom() {
  if (shortage_) shortage_();
}

}  // namespace utils
