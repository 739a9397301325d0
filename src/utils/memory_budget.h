#pragma once
// A count of bytes held on behalf of clients (answer bodies being written,
// request headers being read) against one limit, so slow or hostile clients
// can't make memory grow without bound. Holders take before they allocate
// and give back when they free. A take that does not fit calls the shortage
// hook, where a holder that can let go (a connection whose client stopped
// reading) is asked to.
// Thread-safety: every call may come from any thread, concurrently; the
// hook is set before the budget is shared and runs outside the lock.

#include <cstdint>
#include <functional>
#include <mutex>

namespace utils {

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  uint64_t Limit() const { return limit_; }
  uint64_t Used() const;

  // Takes `bytes` when they fit, or when nothing is held at all, so that one
  // answer larger than the whole budget still goes out alone. Otherwise
  // takes nothing, calls the shortage hook and gives false.
  bool TryTake(uint64_t bytes);
  // Takes `bytes` whether or not they fit: memory already allocated.
  void Take(uint64_t bytes);
  void Give(uint64_t bytes);
  // Calls the shortage hook without taking anything: for a holder short of
  // room by a limit of its own (a count of bodies rather than of bytes), which
  // the same holders can give back.
  void AskForRoom();

  void OnShortage(std::function<void()> hook) { shortage_ = std::move(hook); }

 private:
  const uint64_t limit_;
  mutable std::mutex mu_;
  uint64_t used_ = 0;
  std::function<void()> shortage_;
};

}  // namespace utils
