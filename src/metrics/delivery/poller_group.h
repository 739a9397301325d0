#pragma once
// The delivery pollers of one server, so their number stays bounded. A
// server's probes never overlap, so at most one of its pollers is within its
// prober's wait; of the others, past their time-out, at most
// kMaxLatePollersPerServer go on, the oldest giving way to a newer one.
//
// Thread-safety: Add may be called from any thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace metrics::delivery {

inline constexpr size_t kMaxLatePollersPerServer = 60;

class PollerControl;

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

}  // namespace metrics::delivery
