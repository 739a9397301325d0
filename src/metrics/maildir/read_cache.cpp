/*
 * Remembers when each file was last read in full and with what stamp, so that a token drawn later
 * can skip it. An entry counts only while the file's stamp still matches, and it goes when a read
 * proves unreliable or the file is no longer listed.
 */
#include "metrics/maildir/read_cache.h"

#include <unordered_set>

namespace metrics::maildir {

bool ReadCache::CannotHold(const std::string& path, const FileStamp& current, Clock::time_point tokenTime) const {
  auto it = entries_.find(path);
  return it != entries_.end() && it->second.stamp == current && it->second.readDone < tokenTime;
}

void ReadCache::Remember(const std::string& path, const FileStamp& before, const FileStamp& after,
                         WallClock::time_point began, Clock::time_point done) {
  const int64_t beganNs = std::chrono::duration_cast<std::chrono::nanoseconds>(began.time_since_epoch()).count();
  const int64_t settleNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kSettleTime).count();
  // With a settle time of 100 ms and a read begun at 1000 ms, a change at 900 passes, one at 950
  // does not.
  const bool settled = before.ctimeNs <= beganNs - settleNs;
  if (before != after || !settled) {
    entries_.erase(path);
    return;
  }
  entries_[path] = Entry{after, done};
}

void ReadCache::Forget(const std::string& path) { entries_.erase(path); }

void ReadCache::Retain(const std::vector<std::string>& paths) {
  if (entries_.empty()) return;
  const std::unordered_set<std::string_view> listed(paths.begin(), paths.end());
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (listed.contains(it->first))
      ++it;
    else
      it = entries_.erase(it);
  }
}

}  // namespace metrics::maildir
