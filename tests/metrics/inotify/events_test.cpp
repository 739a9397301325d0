#include "metrics/inotify/events.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstring>

namespace {

using metrics::inotify::InotifyRecord;
using metrics::inotify::WatchNotice;

// Appends one record the way the kernel lays it out: the fixed part, then
// the name NUL-padded to `nameLen` bytes.
void put(std::string& buf, int wd, uint32_t mask, const std::string& name, uint32_t nameLen) {
  inotify_event head{};
  head.wd = wd;
  head.mask = mask;
  head.len = nameLen;
  buf.append(reinterpret_cast<const char*>(&head), sizeof head);
  std::string padded = name;
  padded.resize(nameLen, '\0');
  buf += padded;
}

TEST(DecodeInotifyRecords, SplitsABufferIntoRecords) {
  std::string buf;
  put(buf, 1, IN_CREATE, "msg", 16);
  put(buf, 2, IN_MOVED_TO, "exactly-sixteen!", 16);  // no NUL left in the padding
  put(buf, -1, IN_Q_OVERFLOW, "", 0);
  put(buf, 1, IN_IGNORED, "", 0);

  auto records = metrics::inotify::DecodeInotifyRecords(buf);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].wd, 1);
  EXPECT_EQ(records[0].mask, uint32_t{IN_CREATE});
  EXPECT_EQ(records[0].name, "msg");
  EXPECT_EQ(records[1].name, "exactly-sixteen!");
  EXPECT_EQ(records[2].mask, uint32_t{IN_Q_OVERFLOW});
  EXPECT_EQ(records[3].name, "");

  // Records cut short at the end are dropped, at any cut.
  for (size_t cut = 1; cut < sizeof(inotify_event) + 16; ++cut) {
    SCOPED_TRACE(cut);
    std::string shortBuf = buf.substr(0, sizeof(inotify_event) + 16 + cut);
    EXPECT_EQ(metrics::inotify::DecodeInotifyRecords(shortBuf).size(), 1u);
  }
  EXPECT_TRUE(metrics::inotify::DecodeInotifyRecords({}).empty());
}

TEST(InotifyNotices, ReportsCreatedEntriesAndOverflow) {
  std::map<int, std::string> dirs = {{1, "/m/a"}, {2, "/m/b"}};
  std::vector<InotifyRecord> records = {
      {1, IN_CREATE, "new"},        {2, IN_MOVED_TO, "msg"}, {1, IN_CREATE | IN_ISDIR, "tmp"},
      {1, IN_DELETE, "gone"},                             // not a creation
      {7, IN_CREATE, "unknown-wd"},                       // no such watch
      {-1, IN_Q_OVERFLOW, ""},      {2, IN_IGNORED, ""},  // the watch is gone
      {2, IN_CREATE, "after"},
  };
  auto notices = metrics::inotify::InotifyNotices(records, dirs);
  ASSERT_EQ(notices.size(), 4u);
  EXPECT_EQ(notices[0].kind, WatchNotice::Kind::Created);
  EXPECT_EQ(notices[0].text, "/m/a/new");
  EXPECT_EQ(notices[1].text, "/m/b/msg");
  EXPECT_EQ(notices[2].text, "/m/a/tmp");
  EXPECT_EQ(notices[3].kind, WatchNotice::Kind::Error);
  EXPECT_EQ(notices[3].text, "inotify queue overflow");
  EXPECT_EQ(dirs.count(2), 0u);
}

}  // namespace
