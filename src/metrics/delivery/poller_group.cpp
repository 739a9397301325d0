/*
 * Holds each probe's pollers as one unit of weak references, oldest unit first; adding a unit
 * drops those whose pollers are all gone, then stops the oldest while more than max_ remain.
 */
#include "metrics/delivery/poller_group.h"

#include <algorithm>

#include "metrics/delivery/poller_control.h"

namespace metrics::delivery {

void PollerGroup::Add(const std::shared_ptr<PollerControl>& poller) { Add(std::vector{poller}); }

void PollerGroup::Add(const std::vector<std::shared_ptr<PollerControl>>& pollers) {
  std::vector<std::shared_ptr<PollerControl>> ending;
  {
    std::lock_guard lock(mu_);
    std::erase_if(pollers_, [](const std::vector<std::weak_ptr<PollerControl>>& unit) {
      return std::all_of(unit.begin(), unit.end(), [](const auto& p) { return p.expired(); });
    });
    pollers_.emplace_back(pollers.begin(), pollers.end());
    while (pollers_.size() > max_) {
      for (const auto& p : pollers_.front())
        if (auto oldest = p.lock()) ending.push_back(std::move(oldest));
      pollers_.erase(pollers_.begin());
    }
  }
  // Stopped once mu_ is free; `ending` holds strong references, so the controls live until Stop
  // has posted.
  for (const auto& p : ending) p->Stop();
}

}  // namespace metrics::delivery
