/*
 * Runs InotifyWatcher on a real temporary directory. The fixture creates the watcher on a strand
 * of its own io_context and adds one directory; each test then changes files and reads notices
 * through the Next coroutine. The context runs on the test's thread and only inside run_for, so
 * changes made between those calls wait in the kernel queue until the next run.
 */
#include "metrics/inotify/watcher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "support/process.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using metrics::inotify::WatchNotice;
using namespace std::chrono_literals;

class InotifyWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.File("maildir"));
    auto watcher = metrics::inotify::InotifyWatcher::Create(asio::make_strand(io_));
    ASSERT_TRUE(watcher) << watcher.error().Text();
    watcher_ = *std::move(watcher);
    // Add returns an error object that is true on failure, so false here means the watch is in
    // place.
    ASSERT_FALSE(watcher_->Add(dir_.File("maildir")));
  }

  // The next notice, or nullopt when none comes within the deadline.
  std::optional<WatchNotice> next(std::chrono::milliseconds deadline = 5s) {
    auto future = asio::co_spawn(watcher_->get_executor(), watcher_->Next(), asio::use_future);
    // After running out of work the context counts as stopped, and run_for would return at once
    // without this call.
    io_.restart();
    // Returns early once the read has finished and no work is left, so the deadline is only spent
    // when nothing arrives.
    io_.run_for(deadline);
    // Asks without blocking: get() on an unfinished read would hang, as nothing runs the context
    // any more.
    if (future.wait_for(0s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Members are destroyed in reverse order: the watcher first, then the context it runs on, and
  // the directory last.
  testsupport::TempDir dir_;
  asio::io_context io_;
  std::unique_ptr<metrics::inotify::InotifyWatcher> watcher_;
};

TEST_F(InotifyWatcherTest, ReportsCreatedAndMovedInEntriesOnly) {
  dir_.Write("outside", "x");
  dir_.Write("maildir/a", "x");                              // created
  fs::rename(dir_.File("outside"), dir_.File("maildir/b"));  // moved in
  dir_.Write("maildir/a", "more");                           // written: not reported
  fs::remove(dir_.File("maildir/b"));                        // removed: not reported
  fs::create_directories(dir_.File("maildir/new"));          // a directory is an entry too
  dir_.Write("maildir/new/deep", "x");                       // not recursive
  fs::rename(dir_.File("maildir/new/deep"), dir_.File("moved-out"));

  // Notices come in the order of the changes. A report of the second write to "a" or of the
  // removal of "b" would turn up before "new" and break the sequence.
  for (const char* want : {"a", "b", "new"}) {
    SCOPED_TRACE(want);
    auto notice = next();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->kind, WatchNotice::Kind::Created);
    EXPECT_EQ(notice->text, dir_.File("maildir") + "/" + want);
  }
  watcher_->Close();
  auto last = next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, WatchNotice::Kind::Closed);
}

TEST_F(InotifyWatcherTest, CloseEndsAWaitingRead) {
  auto future = asio::co_spawn(watcher_->get_executor(), watcher_->Next(), asio::use_future);
  // The delay lets the read start waiting first, so Close has to wake it rather than be found
  // already done.
  asio::steady_timer later(io_, 50ms);
  later.async_wait([&](auto) { watcher_->Close(); });
  io_.run_for(5s);
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(future.get().kind, WatchNotice::Kind::Closed);
}

// A directory removed and made anew at the same path has lost its watch
// until it is added again; adding one already watched changes nothing.
TEST_F(InotifyWatcherTest, AddWatchesADirectoryMadeAnew) {
  // SetUp has already added this directory, so this is the repeated add that must succeed.
  EXPECT_FALSE(watcher_->Add(dir_.File("maildir")));
  fs::remove_all(dir_.File("maildir"));
  fs::create_directories(dir_.File("maildir"));
  dir_.Write("maildir/unseen", "x");
  // One read throughout: it takes in the end of the old watch meanwhile.
  auto future = asio::co_spawn(watcher_->get_executor(), watcher_->Next(), asio::use_future);
  io_.run_for(300ms);
  ASSERT_EQ(future.wait_for(0s), std::future_status::timeout) << "the directory made anew is not watched yet";

  EXPECT_FALSE(watcher_->Add(dir_.File("maildir")));
  dir_.Write("maildir/seen", "x");
  io_.restart();
  io_.run_for(5s);
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  // The first notice is for "seen"; the file made while no watch existed is not reported
  // afterwards.
  const WatchNotice notice = future.get();
  EXPECT_EQ(notice.kind, WatchNotice::Kind::Created);
  EXPECT_EQ(notice.text, dir_.File("maildir") + "/seen");
}

TEST_F(InotifyWatcherTest, AddNamesTheDirectoryThatCannotBeWatched) {
  dir_.Write("file", "x");
  for (const std::string& bad : {dir_.File("missing"), dir_.File("file")}) {
    SCOPED_TRACE(bad);
    utils::Error err = watcher_->Add(bad);
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the path.
    EXPECT_EQ(err.Text().rfind(bad + ": ", 0), 0u) << err.Text();
  }
}

}  // namespace
