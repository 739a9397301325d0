#include "metrics/maildir/shared_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using metrics::maildir::CheckRequest;
using metrics::maildir::SharedCheck;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kTokenA = "AAAAAAAAAAaaaaaaaaaa0000000000AAAAAAAAAA";
const std::string kTokenB = "BBBBBBBBBBbbbbbbbbbb1111111111BBBBBBBBBB";
const std::string kTokenC = "CCCCCCCCCCcccccccccc2222222222CCCCCCCCCC";

class SharedCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(newDir_); }
  void Put(const std::string& name, const std::string& content) const { dir_.Write("maildir/new/" + name, content); }
  bool Exists(const std::string& name) const { return fs::exists(newDir_ + "/" + name); }
  CheckRequest Request(const std::string& token, bool disableDeletion = false,
                       Clock::time_point tokenTime = Clock::now()) const {
    return {.maildir = maildir_, .token = token, .tokenTime = tokenTime, .disableDeletion = disableDeletion};
  }
  // What one more check for `token` (drawn now) reads, in bytes.
  uint64_t BytesReadByACheckFor(const std::string& token, Clock::time_point tokenTime = Clock::now()) {
    const uint64_t before = check_.stats().bytesRead;
    auto ticket = check_.Enqueue(Request(token, true, tokenTime));
    EXPECT_FALSE(check_.Serve(*ticket));
    return check_.stats().bytesRead - before;
  }
  // Files are remembered only once they have been still for the settle
  // time before a read; this waits that long, once, for all of them.
  static void LetFilesSettle() { std::this_thread::sleep_for(metrics::maildir::kSettleTime + 50ms); }

  testsupport::TempDir dir_;
  const std::string maildir_ = dir_.File("maildir");
  const std::string newDir_ = maildir_ + "/new";
  SharedCheck check_{newDir_};
};

TEST_F(SharedCheckTest, OnePassServesEveryWaitingRequestAsItsOwnCheckWould) {
  Put("a", "nothing here");
  Put("b", "Subject: Mail Probe " + kTokenB);
  Put("c", kTokenA);
  Put("d", kTokenA + " " + kTokenB);
  auto a = check_.Enqueue(Request(kTokenA));
  auto b = check_.Enqueue(Request(kTokenB, /*disableDeletion=*/true));
  auto none = check_.Enqueue(Request(kTokenC));

  testing::internal::CaptureStderr();
  const auto foundA = check_.Serve(*a);
  const auto foundB = check_.Serve(*b);  // already served by the pass above
  const auto foundNone = check_.Serve(*none);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(check_.stats().passes, 1u);
  ASSERT_TRUE(foundA && foundB);
  EXPECT_FALSE(foundNone);
  EXPECT_LT(foundB->at, foundA->at);  // b comes before c, each time taken right after its file
  // Each request's first holder by name: c removed (A deletes), b kept (B doesn't); d holds both but comes later.
  EXPECT_FALSE(Exists("c"));
  EXPECT_TRUE(Exists("b"));
  EXPECT_TRUE(Exists("d"));
  // Every request logs its own line with the one listing.
  const std::string files = "files: [" + newDir_ + "/a " + newDir_ + "/b " + newDir_ + "/c " + newDir_ + "/d]";
  for (const std::string& token : {kTokenA, kTokenB, kTokenC})
    EXPECT_NE(err.find("Checking maildir: " + maildir_ + ", token: " + token + ", " + files), std::string::npos) << err;
  // Each file was read once, for all the tokens still missing together.
  EXPECT_EQ(check_.stats().filesRead, 4u);
}

TEST_F(SharedCheckTest, AFileReadInFullBeforeTheTokenIsNotReadAgain) {
  const std::string body(20 * 1024, 'x');
  for (const char* name : {"1", "2", "3"}) Put(name, body);
  LetFilesSettle();

  testing::internal::CaptureStderr();
  const Clock::time_point beforeFirstRead = Clock::now();
  EXPECT_EQ(BytesReadByACheckFor(kTokenA), 3 * body.size());
  EXPECT_EQ(BytesReadByACheckFor(kTokenB), 0u) << "nothing changed since a read that came before token B";
  // A token drawn before those reads may be in them as far as the cache
  // knows: it reads everything again.
  EXPECT_EQ(BytesReadByACheckFor(kTokenC, beforeFirstRead), 3 * body.size());

  // A file that changes is read again, and only that one; a new file too.
  { std::ofstream(newDir_ + "/2", std::ios::app) << "more"; }
  Put("4", "new");
  EXPECT_EQ(BytesReadByACheckFor(kTokenB), body.size() + 4 + 3);
  // Read right after a change, they are read again until a read comes once
  // they have been still for a while.
  LetFilesSettle();
  EXPECT_LE(BytesReadByACheckFor(kTokenB), body.size() + 4 + 3);
  EXPECT_EQ(BytesReadByACheckFor(kTokenC), 0u);
  testing::internal::GetCapturedStderr();
}

TEST_F(SharedCheckTest, ASkippedFileIsStillFoundByTheTokenItHolds) {
  Put("old", "old mail");
  LetFilesSettle();
  testing::internal::CaptureStderr();
  EXPECT_EQ(BytesReadByACheckFor(kTokenA), 8u);
  // The delivery of token B arrives under a new name, and a rewrite of the
  // old file under its own name: both are read, and found.
  const Clock::time_point drawn = Clock::now();
  Put("new", "Subject: Mail Probe " + kTokenB);
  Put("old", "rewritten " + kTokenC);
  auto b = check_.Enqueue(Request(kTokenB, false, drawn));
  auto c = check_.Enqueue(Request(kTokenC, false, drawn));
  EXPECT_TRUE(check_.Serve(*b));
  EXPECT_TRUE(check_.Serve(*c));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(Exists("new"));
  EXPECT_FALSE(Exists("old"));
}

TEST_F(SharedCheckTest, HowTheMessageArrivedIsReadOnlyWhenAskedAndOnlyFromTheFoundFile) {
  using metrics::message::ArrivalFacts;
  const ArrivalFacts twoHopsSpfPass{.hops = 2, .auth = {{"spf", "pass"}}};
  struct Case {
    const char* what;
    bool readArrivalFacts;
    std::string authservId;
    bool disableDeletion;
    std::optional<ArrivalFacts> want;
  } cases[] = {
      {"not asked", false, "mx.example.net", false, std::nullopt},
      {"asked", true, "mx.example.net", false, twoHopsSpfPass},
      {"asked without an id: hops only", true, "", false, ArrivalFacts{.hops = 2}},
      {"asked, deletion disabled", true, "mx.example.net", true, twoHopsSpfPass},
  };
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files around the found one that would give other facts, were they read.
    Put("a", "Received: a\r\n\r\nnot a probe");
    Put("b", "Received: a\r\nReceived: b\r\nAuthentication-Results: mx.example.net; spf=pass\r\n\r\n" + kTokenA);
    Put("c", "Received: c\r\n\r\n" + kTokenA);
    SharedCheck check{newDir_};
    CheckRequest request = Request(kTokenA, c.disableDeletion);
    request.readArrivalFacts = c.readArrivalFacts;
    request.authservId = c.authservId;
    auto ticket = check.Enqueue(request);
    const auto found = check.Serve(*ticket);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->arrival, c.want);
    EXPECT_EQ(check.stats().arrivalReads, c.want ? 1u : 0u);
    EXPECT_EQ(Exists("b"), c.disableDeletion);  // removed after the read
    EXPECT_TRUE(Exists("c"));
  }
  testing::internal::GetCapturedStderr();
}

TEST_F(SharedCheckTest, AWokenCheckWritesItsLineOnlyWhenItFindsItsToken) {
  Put("a", "nothing here");
  Put("b", kTokenB);
  testing::internal::CaptureStderr();
  for (const std::string& token : {kTokenA, kTokenB}) {
    CheckRequest request = Request(token);
    request.logOnlyIfFound = true;
    auto ticket = check_.Enqueue(request);
    EXPECT_EQ(check_.Serve(*ticket).has_value(), token == kTokenB);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("token: " + kTokenA), std::string::npos) << err;
  EXPECT_NE(err.find("Checking maildir: " + maildir_ + ", token: " + kTokenB + ", files: [" + newDir_ + "/a " +
                     newDir_ + "/b]"),
            std::string::npos)
      << err;
  EXPECT_FALSE(Exists("b"));
}

TEST_F(SharedCheckTest, AJunkFolderListsAndReadsOnlyTheFilesOfCurChangedSinceItsProbeBegan) {
  // Years of spam in cur/, then a probe that begins later than the margin
  // allows: only what changed in cur/ since then can be it.
  const std::string curDir = maildir_ + "/cur";
  fs::create_directories(curDir);
  for (const char* name : {"old1:2,S", "old2:2,S", "old3:2,"}) dir_.Write("maildir/cur/" + std::string(name), kTokenB);
  const Clock::time_point early = Clock::now() - 1ms;
  const Clock::time_point late = Clock::now() + metrics::maildir::kCurChangeMargin + 50ms;
  // Past the late probe's start less the margin, by more than a tick of the
  // file system's clock.
  std::this_thread::sleep_until(late - metrics::maildir::kCurChangeMargin + 100ms);
  Put("x", "Subject: no probe");
  dir_.Write("maildir/cur/spam-just-read:2,S", "Subject: spam");
  dir_.Write("maildir/cur/probe:2,S", "Subject: Mail Probe " + kTokenA);

  SharedCheck junk{newDir_, {}, curDir};
  CheckRequest lateRequest = Request(kTokenA, false, late);
  CheckRequest earlyRequest = Request(kTokenB, true, early);
  testing::internal::CaptureStderr();
  auto lateTicket = junk.Enqueue(lateRequest);
  auto earlyTicket = junk.Enqueue(earlyRequest);
  EXPECT_TRUE(junk.Serve(*lateTicket));
  EXPECT_TRUE(junk.Serve(*earlyTicket));  // the old files are still read for a probe older than them
  const std::string err = testing::internal::GetCapturedStderr();

  const std::string cur = curDir + "/";
  EXPECT_NE(err.find("Checking maildir: " + maildir_ + ", token: " + kTokenA + ", files: [" + newDir_ + "/x " + cur +
                     "probe:2,S " + cur + "spam-just-read:2,S], older files in cur: 3\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("token: " + kTokenB + ", files: [" + newDir_ + "/x " + cur + "old1:2,S " + cur + "old2:2,S " +
                     cur + "old3:2, " + cur + "probe:2,S " + cur + "spam-just-read:2,S], older files in cur: 0\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(cur + "probe:2,S"));
  // x read once for both; old1 for the early probe only (its token is there), probe:2,S for the late one.
  EXPECT_EQ(junk.stats().filesRead, 3u);
}

}  // namespace
