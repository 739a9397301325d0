#pragma once
// Turning the bytes read from an inotify descriptor into what the mail
// monitor acts on. Pure functions, so every shape of buffer is testable
// without a kernel.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace metrics::inotify {

// One raw inotify record.
struct InotifyRecord {
  int wd = 0;
  uint32_t mask = 0;
  std::string name;  // entry name within the watched directory; empty for the directory itself
};

// The records of one read, in order. Names lose their NUL padding. A record
// cut short at the end of the buffer is dropped.
std::vector<InotifyRecord> DecodeInotifyRecords(std::span<const char> bytes);

// What a watcher reports.
struct WatchNotice {
  enum class Kind { Created, Error, Closed };
  Kind kind = Kind::Closed;
  std::string text;  // Created: the entry's path; Error: the message
};

inline constexpr const char* kQueueOverflowMessage = "inotify queue overflow";

// Notices for `records`: an entry created in, or moved into, a watched
// directory gives Created with "<directory>/<name>"; a queue overflow gives
// an Error. A watch the kernel dropped (its directory removed) is forgotten
// from `dirs` (watch descriptor -> directory). Everything else is left out.
std::vector<WatchNotice> InotifyNotices(const std::vector<InotifyRecord>& records, std::map<int, std::string>& dirs);

}  // namespace metrics::inotify
