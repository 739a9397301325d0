#pragma once
// What a Maildir's checks already know about the files in its "new"
// directory, so that a check need not read again what cannot hold its token.
//
// A probe token is drawn at random when its probe starts. Content that was
// already there, and read in full by this process, before the token was
// drawn cannot contain it. So a file read in full before the token's time,
// whose stamp (device, inode, size, modification and change times) is still
// the one it had then, is skipped by that token's checks.
//
// A write leaves the stamp as it was only if it lands in the same tick of
// the file system's clock as the last change before the read, and the size
// stays the same. To rule that out a read is remembered only when the file
// had not changed for kSettleTime before the read began (by its change
// time), and did not change while it was read. A file still being written
// is simply read again at the next check.
//
// Thread-safety: none; one cache per Maildir, used on that Maildir's lane.

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/maildir/file.h"

namespace metrics::maildir {

// Far longer than any local file system's timestamp granularity (a clock
// tick of a few milliseconds).
inline constexpr std::chrono::milliseconds kSettleTime{100};

class ReadCache {
 public:
  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;

  // True when `path` was read in full before `tokenTime` and `current` is
  // the stamp it had then: it cannot hold a token drawn at `tokenTime`.
  bool CannotHold(const std::string& path, const FileStamp& current, Clock::time_point tokenTime) const;

  // A full read of `path` that began at `began` (wall clock; the change time
  // is on that clock) and ended at `done`, with the file's stamp just before
  // and just after. Kept only when the two stamps agree and the file had
  // settled before the read; otherwise whatever was known is dropped.
  void Remember(const std::string& path, const FileStamp& before, const FileStamp& after, WallClock::time_point began,
                Clock::time_point done);

  void Forget(const std::string& path);

  // Keeps only the entries whose paths are in `paths` (what a listing
  // found), so the cache never outgrows the directory.
  void Retain(const std::vector<std::string>& paths);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    FileStamp stamp;
    Clock::time_point readDone;
  };
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace metrics::maildir
