/*
 * Runs the delivery pollers on the test's own io_context against Maildirs on disk and checks when
 * a probe is found, what happens to its file and how a search ends. A poller reports through a
 * channel: it sends a detection time, or closes the channel empty when it gives up. Progress is
 * made only while io_ runs, so the tests start pollers and timers first, then run io_ for a
 * bounded time, then look at futures, files and captured stderr. Wake-ups, which a watch on new/
 * would give, are made by hand with maildirs_.Wake, and a long period then shows that a check came
 * from a wake-up.
 */
#include "metrics/delivery/maildir_poller.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <future>

#include "metrics/delivery/poller_fixture.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Adds one helper to the shared fixture for tests that need a single poller and its result. Tests
// that need several pollers or a late receiver start them directly.
class PollerTest : public delivery_test::PollerFixture {
 protected:
  // Runs a poller to its end; gives the detection time or nullopt when the
  // channel closed empty.
  std::optional<metrics::delivery::DetectionTime> run(metrics::delivery::PollerOptions options,
                                                      Clock::duration deliverAfter = {}) {
    // Harmless when a test has already written a message there: existing directories are left
    // alone.
    fs::create_directories(maildir_ + "/new");
    auto channel = metrics::delivery::StartDeliveryPoller(io_.get_executor(), maildirs_, maildir_, kToken, options);
    asio::steady_timer deliver(io_, deliverAfter);
    // With no delay given, the timer is never waited on and no message is delivered, so the test
    // supplies its own or wants none.
    if (deliverAfter > Clock::duration{}) {
      deliver.async_wait([&](auto) {
        dir_.Write("tmp/msg", "Subject: Mail Probe " + kToken);
        // Written under tmp/ and then renamed, as a mail server does, so a check can never see a
        // half-written message in new/.
        fs::rename(dir_.File("tmp/msg"), maildir_ + "/new/msg");
      });
    }
    auto result = receive(channel);
    // Returns as soon as io_ has no work left, so 20s is an upper limit and not the usual
    // duration.
    io_.run_for(20s);
    EXPECT_EQ(result.wait_for(0s), std::future_status::ready);
    return result.get();
  }
};

TEST_F(PollerTest, FindsALaterDeliveryAndRemovesIt) {
  const Clock::time_point start = Clock::now();
  auto found = run({.period = 20ms, .lifetime = 20s, .disableDeletion = false}, 150ms);
  ASSERT_TRUE(found);
  // The detection time cannot lie before the delivery, which the timer makes 150ms after it is
  // set.
  EXPECT_GE(found->at - start, 150ms);
  EXPECT_FALSE(found->arrival);  // not asked for
  EXPECT_FALSE(fs::exists(maildir_ + "/new/msg"));
}

TEST_F(PollerTest, TheDetectionCarriesHowTheFoundMessageArrivedAndTheFileIsStillRemoved) {
  // A second message with a single Received line. Were its headers read by mistake, hops would be
  // 1 and auth empty.
  dir_.Write("maildir/new/a-not-it", "Received: x\r\n\r\nnothing");
  dir_.Write("maildir/new/msg",
             "Received: from relay\r\nReceived: from sender\r\n"
             "Authentication-Results: mx.example.net; spf=pass; dkim=fail; dmarc=pass\r\n"
             "Subject: Mail Probe " +
                 kToken + "\r\n\r\nbody");
  // The authserv-id is written in another case than in the header and must still match. Deletion
  // is not mentioned here, and the file is removed, so removing is the default.
  auto found = run({.period = 20ms, .lifetime = 20s, .readArrivalFacts = true, .authservId = "MX.example.net"});
  ASSERT_TRUE(found);
  // Two Received lines give 2 hops, and the three results keep the order of the header.
  const metrics::message::ArrivalFacts want{.hops = 2, .auth = {{"spf", "pass"}, {"dkim", "fail"}, {"dmarc", "pass"}}};
  EXPECT_EQ(found->arrival, want);
  EXPECT_FALSE(fs::exists(maildir_ + "/new/msg"));
  EXPECT_TRUE(fs::exists(maildir_ + "/new/a-not-it"));
}

TEST_F(PollerTest, FirstCheckComesOnePeriodAfterTheStart) {
  // The message is there before the poller starts, so nothing but the period can delay its
  // detection.
  dir_.Write("maildir/new/msg", kToken);
  const Clock::time_point start = Clock::now();
  auto found = run({.period = 100ms, .lifetime = 20s, .disableDeletion = true});
  ASSERT_TRUE(found);
  // A check made right at the start would give a time below 100ms.
  EXPECT_GE(found->at - start, 100ms);
  EXPECT_TRUE(fs::exists(maildir_ + "/new/msg"));
}

// Nothing is delivered, so the poller checks an empty new/ until its 100ms are over, then writes
// its closing line and closes the channel.
TEST_F(PollerTest, GivesUpAfterItsLifetime) {
  testing::internal::CaptureStderr();
  auto found = run({.period = 10ms, .lifetime = 100ms, .disableDeletion = false});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(found);
  EXPECT_NE(err.find("Checking maildir: " + maildir_ + ", token: " + kToken + ", files: []"), std::string::npos);
  EXPECT_NE(err.find("Stopped looking for token " + kToken + " in maildir " + maildir_ + " after 100ms"),
            std::string::npos)
      << err;
}

TEST_F(PollerTest, ANewFileWakesThePollerLongBeforeItsNextCheck) {
  fs::create_directories(maildir_ + "/new");
  const Clock::time_point start = Clock::now();
  // The timer fires inside the io_.run_for of run, when the poller is already waiting for a check
  // that is due after 30s.
  asio::steady_timer deliver(io_, 200ms);
  deliver.async_wait([&](auto) {
    dir_.Write("maildir/new/msg", "Subject: Mail Probe " + kToken);
    maildirs_.Wake(metrics::maildir::NewDirOf(maildir_));  // what the watch on new/ does
  });
  auto found = run({.period = 30s, .lifetime = 1min, .disableDeletion = false});
  ASSERT_TRUE(found);
  EXPECT_GE(found->at - start, 200ms);
  // Far below the period of 30s, so the detection can only come from the wake-up. The 10s leave
  // room for a slow machine.
  EXPECT_LT(found->at - start, 10s);
  EXPECT_FALSE(fs::exists(maildir_ + "/new/msg"));
}

TEST_F(PollerTest, ANoticeThatCameBeforeThePollerStartedChecksAtOnceOnlyWhenItFollowsTheToken) {
  // The server renames the delivery into new/ before it answers the end of
  // the data, so the notice usually comes before the poller exists.
  struct Case {
    // Each case has a Maildir of its own, so the notice given for one cannot count for the other.
    const char* maildir;
    bool noticeAfterToken;
  } cases[] = {{"after", true}, {"before", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maildir);
    const std::string maildir = dir_.File(c.maildir);
    fs::create_directories(maildir + "/new");
    maildirs_.Site(maildir);  // known, as after its first check
    const Clock::time_point tokenTime = Clock::now();
    dir_.Write(std::string(c.maildir) + "/new/msg", "Subject: Mail Probe " + kToken);
    maildirs_.Wake(metrics::maildir::NewDirOf(maildir));
    metrics::delivery::PollerOptions options{.period = 30s, .lifetime = 1min};
    // A token time 1ms in the future puts the notice, which has already been given, before the
    // token. Such a notice says nothing about this probe and must not cause a check at once.
    options.tokenTime = c.noticeAfterToken ? tokenTime : Clock::now() + 1ms;
    auto channel = metrics::delivery::StartDeliveryPoller(io_.get_executor(), maildirs_, maildir, kToken, options);
    testing::internal::CaptureStderr();
    // If the previous case ran io_ out of work, it is left stopped, and run_for would return at
    // once without this.
    io_.restart();
    // Much shorter than the period, so within these 2s the file can disappear only through the
    // immediate check.
    io_.run_for(2s);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(fs::exists(maildir + "/new/msg"), !c.noticeAfterToken);
  }
}

TEST_F(PollerTest, TheDetectionTimeWaitsForAReceiverThatComesLate) {
  dir_.Write("maildir/new/msg", kToken);
  auto channel = metrics::delivery::StartDeliveryPoller(io_.get_executor(), maildirs_, maildir_, kToken,
                                                        {.period = 10ms, .lifetime = 1min});
  testing::internal::CaptureStderr();
  // Nobody receives yet. The removal of the file is the sign that the probe was found.
  ASSERT_TRUE(testsupport::Eventually([&] {
    io_.run_for(10ms);
    return !fs::exists(maildir_ + "/new/msg");
  }));
  io_.run_for(50ms);  // the poller has ended by now
  testing::internal::GetCapturedStderr();
  bool received = false;
  // try_receive takes a value that is already waiting and calls the handler directly, without
  // another run of io_. An error code would mean that the detection had been lost.
  channel->try_receive([&](boost::system::error_code ec, metrics::delivery::DetectionTime) { received = !ec; });
  EXPECT_TRUE(received);
}

TEST_F(PollerTest, TheOldestPollersOfAServerGiveWayToNewerOnes) {
  fs::create_directories(maildir_ + "/new");
  testing::internal::CaptureStderr();
  // Room for two pollers: starting the third, for token c, makes the one for token a give way.
  metrics::delivery::PollerGroup group(2);
  std::vector<std::shared_ptr<metrics::delivery::DeliveryChannel>> channels;
  const std::vector<std::string> tokens = {std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c')};
  for (const std::string& token : tokens)
    channels.push_back(metrics::delivery::StartDeliveryPoller(io_.get_executor(), maildirs_, maildir_, token,
                                                              {.period = 20ms, .lifetime = 1min}, &group));
  // The oldest ends with its channel closed empty; the two newer go on.
  auto closed = [&](size_t i) {
    return asio::co_spawn(
        io_,
        [c = channels[i]]() -> asio::awaitable<bool> {
          auto [ec, t] = co_await c->async_receive(asio::as_tuple(asio::use_awaitable));
          co_return static_cast<bool>(ec);
        },
        asio::use_future);
  };
  auto oldest = closed(0);
  // Far less than the lifetime of 1min, so an end within this time is due to the group and not to
  // age.
  io_.run_for(500ms);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(oldest.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(oldest.get());
  EXPECT_NE(err.find("Stopped looking for token " + tokens[0] + " in maildir " + maildir_), std::string::npos) << err;
  EXPECT_EQ(err.find("Stopped looking for token " + tokens[1]), std::string::npos);
  EXPECT_NE(err.find("token: " + tokens[2]), std::string::npos);
  EXPECT_TRUE(channels[1]->is_open());
}

// Counts the check lines in the captured stderr, whichever Maildir or token they name.
size_t CheckLines(const std::string& err) {
  size_t n = 0;
  for (size_t at = err.find("Checking maildir: "); at != std::string::npos; at = err.find("Checking maildir: ", at + 1))
    ++n;
  return n;
}

TEST_F(PollerTest, ChecksWokenByNewFilesWriteTheirLineOnlyWhenTheyFindTheProbe) {
  // A busy Maildir: unrelated deliveries every few milliseconds, each
  // waking the poller, whose own check comes only every 30 s.
  fs::create_directories(maildir_ + "/new");
  const std::string newDir = metrics::maildir::NewDirOf(maildir_);
  auto channel = metrics::delivery::StartDeliveryPoller(io_.get_executor(), maildirs_, maildir_, kToken,
                                                        {.period = 30s, .lifetime = 1min});
  // 60 deliveries 8ms apart take about half a second, well within the 30s before the poller's own
  // first check.
  constexpr int kUnrelated = 60;
  int delivered = 0;
  asio::steady_timer next(io_);
  // The function sets itself up again through the timer. It refers to locals of the test, which
  // outlive the run of io_ below.
  std::function<void()> deliver = [&] {
    // Files 0 to 59 are unrelated; at delivered == 60 the probe is written as the 61st file. The
    // flag is taken before delivered is incremented.
    const bool last = delivered == kUnrelated;
    dir_.Write("maildir/new/" + std::to_string(delivered++), last ? "Subject: Mail Probe " + kToken : "other");
    maildirs_.Wake(newDir);
    if (last) return;
    next.expires_after(8ms);
    next.async_wait([&](auto) { deliver(); });
  };
  testing::internal::CaptureStderr();
  deliver();
  auto found = receive(channel);
  io_.run_for(20s);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(found.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(found.get());
  // Shows that the single line counted below is not due to a lack of checks. 10 is well under the
  // 61 wake-ups, so one check may serve several of them.
  EXPECT_GE(maildirs_.Site(maildir_)->check().stats().passes, 10u) << "the wake-ups did make checks";
  EXPECT_EQ(CheckLines(err), 1u) << err;
  // The line comes from the check that found the probe, and it still lists the unrelated files,
  // beginning with file 0.
  EXPECT_NE(err.find("token: " + kToken + ", files: [" + newDir + "/0 "), std::string::npos) << err;
}

TEST_F(PollerTest, APollerWaitingForABlockedLaneStillEndsAtItsLifetimeOrWhenStopped) {
  fs::create_directories(maildir_ + "/new");
  // A read that hangs holds the Maildir's lane (a hung network file system).
  struct Hold {
    // Release may run twice, once in the test and once in the destructor, and a second set_value
    // would throw, hence the flag.
    std::promise<void> promise;
    bool released = false;
    void Release() {
      if (!released) promise.set_value();
      released = true;
    }
    ~Hold() { Release(); }  // also when an assertion fails: the pool waits for its work
  } hold;
  // Occupies the lane until Release, so checks of this Maildir have to queue behind it. share()
  // makes the future copyable, and with it the posted function.
  pool_.Post(maildirs_.Site(maildir_)->lane(), [held = hold.promise.get_future().share()] { held.wait(); });

  const std::string byAge(40, 'a'), oldest(40, 'b'), newest(40, 'c');
  // Room for a single poller, so the newest displaces the oldest. The one that ends by age is
  // started without a group and takes no place in it.
  metrics::delivery::PollerGroup group(1);
  auto start = [&](const std::string& token, Clock::duration lifetime, metrics::delivery::PollerGroup* g) {
    return metrics::delivery::StartDeliveryPoller(io_.get_executor(), maildirs_, maildir_, token,
                                                  {.period = 10ms, .lifetime = lifetime}, g);
  };
  testing::internal::CaptureStderr();
  auto endsByAge = receive(start(byAge, 300ms, nullptr));
  auto givesWay = receive(start(oldest, 1min, &group));
  io_.run_for(100ms);  // both wait for the lane by now
  // Started after the other two are waiting, so that a poller is made to give way while its check
  // is still in the queue.
  auto newestChannel = start(newest, 1min, &group);
  auto ended = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  // Both must end while the lane is still held, since Release comes later.
  EXPECT_TRUE(testsupport::Eventually([&] {
    io_.run_for(10ms);
    return ended(endsByAge) && ended(givesWay);
  }));
  // The lane frees: only the poller still looking is served, and finds its probe.
  dir_.Write("maildir/new/msg", "Subject: Mail Probe " + newest);
  // Comes after the message is written, so the waiting check finds the probe in its first look at
  // new/.
  hold.Release();
  auto found = receive(newestChannel);
  io_.run_for(20s);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended(endsByAge) && ended(givesWay)) << err;
  // Both channels were closed empty: one poller reached its 300ms, the other was displaced from
  // its group.
  EXPECT_FALSE(endsByAge.get());
  EXPECT_FALSE(givesWay.get());
  EXPECT_NE(err.find("Stopped looking for token " + byAge + " in maildir " + maildir_ + " after 300ms"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Stopped looking for token " + oldest + " in maildir " + maildir_ + " after "), std::string::npos)
      << err;
  ASSERT_EQ(found.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(found.get());
  // The checks that waited for the lane were taken back: no line, no read for them.
  EXPECT_EQ(err.find("token: " + byAge + ","), std::string::npos) << err;
  EXPECT_EQ(err.find("token: " + oldest + ","), std::string::npos) << err;
}

}  // namespace
