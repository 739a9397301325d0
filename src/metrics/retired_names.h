#pragma once
// The server names a reload removed, so that what still runs for them (the
// mail monitor reading a late probe) does not bring their series back.
//
// Thread-safety: any thread; Write holds the lock Retire takes, so once
// Retire has returned no Write for that name runs.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace metrics {

class RetiredNames {
 public:
  void Retire(const std::string& name) {
    std::lock_guard lock(mu_);
    names_.insert(name);
  }
  // The name is configured again.
  void Revive(std::string_view name) {
    std::lock_guard lock(mu_);
    if (auto it = names_.find(name); it != names_.end()) names_.erase(it);
  }
  // Runs `write` unless `name` is retired.
  void WriteUnlessRetired(std::string_view name, const std::function<void()>& write) const {
    std::lock_guard lock(mu_);
    if (!names_.contains(name)) write();
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> names_;  // guarded by mu_
};

}  // namespace metrics
