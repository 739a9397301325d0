// The pollers of a Maildir and its Maildir++ junk folders, looking for one probe.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <vector>

#include "metrics/delivery/maildir_poller.h"
#include "metrics/delivery/poller_fixture.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Whether a check line of `folder` for `token` lists every one of `files`.
bool AnyCheckLineLists(const std::string& err, const std::string& folder, const std::string& token,
                       const std::vector<std::string>& files) {
  const std::string head = "Checking maildir: " + folder + ", token: " + token + ", files: [";
  for (size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
    const size_t end = err.find(']', at);
    const std::string listed = " " + err.substr(at + head.size(), end - at - head.size()) + " ";
    bool all = true;
    for (const std::string& f : files) all = all && listed.find(" " + f + " ") != std::string::npos;
    if (all) return true;
  }
  return false;
}

class FolderPollersTest : public delivery_test::PollerFixture {
 protected:
  FolderPollersTest() {
    for (const char* dir : {"new", "cur", ".Junk/new", ".Junk/cur", ".Spam/new", ".Spam/cur"})
      fs::create_directories(maildir_ + "/" + dir);
  }

  std::shared_ptr<metrics::delivery::DeliveryChannel> startPollers(const std::string& token, bool disableDeletion,
                                                                   metrics::delivery::PollerGroup* group = nullptr) {
    return metrics::delivery::StartFolderPollers(io_.get_executor(), maildirs_, maildir_, {".Junk", ".Spam"}, token,
                                                 {.period = 20ms, .lifetime = 1min, .disableDeletion = disableDeletion},
                                                 group);
  }

  // How many times the Maildir and each junk folder have been checked so far.
  std::vector<uint64_t> folderPasses() {
    return {maildirs_.Site(maildir_)->check().stats().passes,
            maildirs_.Site(maildir_ + "/.Junk", true)->check().stats().passes,
            maildirs_.Site(maildir_ + "/.Spam", true)->check().stats().passes};
  }
};

TEST_F(FolderPollersTest, FindsTheProbeInWhicheverFolderItLandedAndTheOtherPollersStop) {
  struct Case {
    const char* file;  // under the Maildir
    const char* junkFolder;
    bool disableDeletion;
  } cases[] = {
      {"new/1.a.host", "", false},
      {".Junk/new/2.b.host", ".Junk", false},
      {".Spam/cur/3.c.host:2,S", ".Spam", false},
      {".Junk/cur/4.d.host:2,", ".Junk", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A file that is no probe, in every folder: it stays.
    for (const char* other : {"new/x", ".Junk/new/x", ".Junk/cur/x:2,S", ".Spam/cur/x:2,"})
      dir_.Write(std::string("maildir/") + other, "Subject: something else");
    testing::internal::CaptureStderr();
    const Clock::time_point start = Clock::now();
    const std::vector<uint64_t> passesBefore = folderPasses();
    auto found = receive(startPollers(kToken, c.disableDeletion));
    // Delivered once every folder has been looked at, however slow the
    // machine: each folder's check line then names the other files only.
    asio::steady_timer deliver(io_);
    std::function<void()> deliverOnceChecked = [&] {
      const std::vector<uint64_t> passes = folderPasses();
      bool allChecked = true;
      for (size_t i = 0; i < passes.size(); ++i) allChecked = allChecked && passes[i] > passesBefore[i];
      if (allChecked) {
        dir_.Write("tmp/msg", "Subject: Mail Probe " + kToken);
        fs::rename(dir_.File("tmp/msg"), maildir_ + "/" + c.file);
        return;
      }
      deliver.expires_after(5ms);
      deliver.async_wait([&](auto) { deliverOnceChecked(); });
    };
    deliverOnceChecked();
    io_.restart();
    // Ends well before the deadline only when every poller has ended: the
    // two that did not find it must not look for their lifetime.
    io_.run_for(20s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(Clock::now() - start, 10s);
    ASSERT_EQ(found.wait_for(0s), std::future_status::ready);
    const std::optional<metrics::delivery::DetectionTime> detected = found.get();
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->junkFolder, c.junkFolder);
    EXPECT_EQ(fs::exists(maildir_ + "/" + c.file), c.disableDeletion);
    for (const char* other : {"new/x", ".Junk/new/x", ".Junk/cur/x:2,S", ".Spam/cur/x:2,"})
      EXPECT_TRUE(fs::exists(maildir_ + "/" + other)) << other;
    // Each folder's check line names the folder; a junk folder's lists "cur"
    // too. Whether the line written is the one before the delivery or the
    // one that found it depends on whether the first check was woken (a
    // woken check writes only when it finds the probe), so the probe may be
    // listed beside the other files.
    EXPECT_TRUE(AnyCheckLineLists(err, maildir_, kToken, {maildir_ + "/new/x"})) << err;
    EXPECT_TRUE(
        AnyCheckLineLists(err, maildir_ + "/.Junk", kToken, {maildir_ + "/.Junk/new/x", maildir_ + "/.Junk/cur/x:2,S"}))
        << err;
    EXPECT_EQ(Count(err, "Stopped looking"), 0u) << err;
    fs::remove(maildir_ + "/" + c.file);
  }
}

TEST_F(FolderPollersTest, AProbesFoldersCountAsOneInItsServersGroupAndEndTogether) {
  testing::internal::CaptureStderr();
  metrics::delivery::PollerGroup group(2);
  const std::vector<std::string> tokens = {std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c')};
  std::vector<std::shared_ptr<metrics::delivery::DeliveryChannel>> channels;
  for (const std::string& token : tokens) channels.push_back(startPollers(token, false, &group));
  auto oldest = receive(channels[0]);
  // A probe still looked for, in a junk folder, is found there.
  dir_.Write("maildir/.Junk/new/msg", "Subject: Mail Probe " + tokens[1]);
  auto second = receive(channels[1]);
  io_.run_for(500ms);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(oldest.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(oldest.get());  // closed empty
  for (const std::string folder : {"", "/.Junk", "/.Spam"})
    EXPECT_EQ(Count(err, "Stopped looking for token " + tokens[0] + " in maildir " + maildir_ + folder + " after"), 1u)
        << folder << "\n"
        << err;
  EXPECT_EQ(err.find("Stopped looking for token " + tokens[1]), std::string::npos);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  const auto detected = second.get();
  ASSERT_TRUE(detected);
  EXPECT_EQ(detected->junkFolder, ".Junk");
  EXPECT_TRUE(channels[2]->is_open());
}

}  // namespace
