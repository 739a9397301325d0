/*
 * Decodes the bytes read from inotify into records, then turns these into notices with full paths,
 * using the caller's map from watch descriptor to directory.
 */
#include "metrics/inotify/events.h"

#include <sys/inotify.h>

#include <cstring>

namespace metrics::inotify {

std::vector<InotifyRecord> DecodeInotifyRecords(std::span<const char> bytes) {
  std::vector<InotifyRecord> records;
  size_t pos = 0;
  while (bytes.size() - pos >= sizeof(inotify_event)) {
    // The buffer need not be aligned for inotify_event: copy the fixed part.
    inotify_event head;
    std::memcpy(&head, bytes.data() + pos, sizeof head);
    const size_t nameAt = pos + sizeof head;
    // A record cut short ends the decoding; the ones before it are kept.
    if (bytes.size() - nameAt < head.len) break;
    const char* name = bytes.data() + nameAt;
    // The kernel pads names with NULs, so the name ends at the first one, or at head.len.
    records.push_back({head.wd, head.mask, std::string(name, ::strnlen(name, head.len))});
    pos = nameAt + head.len;
  }
  return records;
}

std::vector<WatchNotice> InotifyNotices(const std::vector<InotifyRecord>& records, std::map<int, std::string>& dirs) {
  std::vector<WatchNotice> notices;
  for (const InotifyRecord& r : records) {
    // Checked before the lookup, since an overflow record belongs to no watch.
    if (r.mask & IN_Q_OVERFLOW) {
      notices.push_back({WatchNotice::Kind::Error, kQueueOverflowMessage});
      continue;
    }
    auto dir = dirs.find(r.wd);
    if (dir == dirs.end()) continue;
    if ((r.mask & (IN_CREATE | IN_MOVED_TO)) && !r.name.empty())
      notices.push_back({WatchNotice::Kind::Created, dir->second + "/" + r.name});
    // The watch is gone; erased last, as the path above still needs the entry.
    if (r.mask & IN_IGNORED) dirs.erase(dir);
  }
  return notices;
}

}  // namespace metrics::inotify
