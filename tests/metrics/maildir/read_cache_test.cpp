/*
 * Checks when a remembered read lets a file be skipped for a token. Remember takes the file's
 * stamps from before and after a read plus the times it began and ended, and CannotHold then
 * compares the current stamp and the token's time with that entry. Two clocks are involved: file
 * stamps are compared with wall time, token times with steady time. A false answer only means the
 * file has to be read.
 */
#include "metrics/maildir/read_cache.h"

#include <gtest/gtest.h>

namespace {

using metrics::maildir::FileStamp;
using metrics::maildir::ReadCache;
using Clock = ReadCache::Clock;
using WallClock = ReadCache::WallClock;
using namespace std::chrono_literals;

// A file whose last change was long before the read.
FileStamp Settled(WallClock::time_point readBegan) {
  // Ten seconds is well past the settle time, so a stamp made here never keeps a read from being
  // remembered.
  const int64_t changed =
      std::chrono::duration_cast<std::chrono::nanoseconds>((readBegan - 10s).time_since_epoch()).count();
  return {.device = 1, .inode = 42, .size = 20480, .mtimeNs = changed, .ctimeNs = changed};
}

// Skipping needs every stamp field equal and a token time strictly later than the end of the read:
// done + 1ms may skip, done itself may not. Each changed case alters as little as possible, such
// as the change time alone, to show that no field is left out of the comparison.
TEST(ReadCache, SkipsOnlyUnchangedFilesReadBeforeTheToken) {
  const WallClock::time_point began = WallClock::now();
  const Clock::time_point done = Clock::now();
  const FileStamp read = Settled(began);
  struct Case {
    const char* what;
    FileStamp current;
    Clock::time_point tokenTime;
    bool cannotHold;
  } cases[] = {
      {"unchanged, token drawn after the read", read, done + 1ms, true},
      {"unchanged, token drawn before the read ended", read, done - 1ms, false},
      {"token drawn at the very end of the read", read, done, false},
      {"grown", FileStamp{read.device, read.inode, read.size + 1, read.mtimeNs, read.ctimeNs}, done + 1ms, false},
      {"rewritten", FileStamp{read.device, read.inode, read.size, read.mtimeNs + 1, read.ctimeNs + 1}, done + 1ms,
       false},
      {"only its change time moved", FileStamp{read.device, read.inode, read.size, read.mtimeNs, read.ctimeNs + 1},
       done + 1ms, false},
      {"replaced by another file", FileStamp{read.device, read.inode + 1, read.size, read.mtimeNs, read.ctimeNs},
       done + 1ms, false},
      {"on another device", FileStamp{read.device + 1, read.inode, read.size, read.mtimeNs, read.ctimeNs}, done + 1ms,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadCache cache;
    cache.Remember("/m/new/a", read, read, began, done);
    EXPECT_EQ(cache.CannotHold("/m/new/a", c.current, c.tokenTime), c.cannotHold);
    EXPECT_FALSE(cache.CannotHold("/m/new/b", c.current, c.tokenTime));  // never read
  }
}

TEST(ReadCache, ForgetsReadsThatMayHaveMissedAWrite) {
  const WallClock::time_point began = WallClock::now();
  const Clock::time_point done = Clock::now();
  const FileStamp settled = Settled(began);
  FileStamp fresh = settled;  // changed within the settle time before the read
  // Moving the change time alone is enough to make the file count as unsettled, though its mtime
  // is still ten seconds old.
  fresh.ctimeNs = std::chrono::duration_cast<std::chrono::nanoseconds>((began - 50ms).time_since_epoch()).count();
  FileStamp grown = settled;
  grown.size += 100;
  struct Case {
    const char* what;
    FileStamp before, after;
  } cases[] = {
      {"changed just before the read: a write in the same clock tick would not show", fresh, fresh},
      {"changed while it was read", settled, grown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadCache cache;
    // Without this entry the test would pass even if a doubtful read merely went unrecorded; the
    // size of 0 below shows that it also drops the older entry.
    cache.Remember("/m/new/a", settled, settled, began, done);  // an earlier, good read
    cache.Remember("/m/new/a", c.before, c.after, began, done);
    EXPECT_FALSE(cache.CannotHold("/m/new/a", c.before, done + 1s));
    EXPECT_FALSE(cache.CannotHold("/m/new/a", c.after, done + 1s));
    EXPECT_EQ(cache.size(), 0u);
  }
}

TEST(ReadCache, KeepsOnlyWhatTheLatestListingShows) {
  const WallClock::time_point began = WallClock::now();
  const Clock::time_point done = Clock::now();
  const FileStamp s = Settled(began);
  ReadCache cache;
  for (const char* p : {"/m/new/a", "/m/new/b", "/m/new/c"}) cache.Remember(p, s, s, began, done);
  // Retain only narrows: of a, b and c just b is listed, and d, which was never read, gains no
  // entry.
  cache.Retain({"/m/new/b", "/m/new/d"});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.CannotHold("/m/new/b", s, done + 1ms));
  EXPECT_FALSE(cache.CannotHold("/m/new/a", s, done + 1ms));
  cache.Forget("/m/new/b");
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
