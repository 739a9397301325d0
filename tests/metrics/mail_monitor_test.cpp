#include <gtest/gtest.h>

#include <filesystem>

#include "collector_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using probetest::RunningCollector;
using testsupport::Eventually;

class MailMonitorTest : public ::testing::Test {
 protected:
  MailMonitorTest() {
    fs::create_directories(maildir_);
    cfg_.Interval = 1h;  // no probe during the test
    cfg_.Servers.push_back(probetest::Server("a", maildir_));
  }
  // Creates maildir/<name> with its whole content at once (a hard link
  // raises the same "created" event as a new file), so the monitor never
  // reads it half-written.
  void Create(const std::string& name, const std::string& content) {
    dir_.Write("staging/" + name, content);
    fs::create_hard_link(dir_.File("staging/" + name), maildir_ + "/" + name);
  }
  std::optional<double> LastDeliverTime(RunningCollector& c, const std::string& server) {
    return c->metrics().lastDeliverTime.Value(server);
  }

  testsupport::TempDir dir_;
  std::string maildir_ = dir_.File("maildir");
  metrics::Config cfg_;
};

TEST_F(MailMonitorTest, ProbeFilesSetTheirServerAndAreRemoved) {
  RunningCollector c(cfg_);
  c.StartProbing();
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  // Files that must be left alone come first: the monitor works in order,
  // so once the last file is handled, so are they.
  struct Case {
    const char* file;
    std::string content;
    const char* server;  // nullptr: not a probe, stays
  } cases[] = {
      {"no-token", "X-Config-Name: x1\r\n\r\nbody", nullptr},
      {"empty-token", "X-Probe-Token:  \r\nX-Config-Name: x2\r\n\r\n", nullptr},
      {"bad-header", " X-Probe-Token: t\r\nX-Config-Name: x3\r\n\r\n", nullptr},
      {"bad-utf8", "X-Probe-Token: t\r\nX-Config-Name: \xff\xfe\r\n\r\n", nullptr},
      {"no-name", "X-Probe-Token: t\r\n\r\n", ""},
      {"lower-case", "x-probe-token: t\nx-config-name: other\n\n", "other"},
      {"probe", "X-Probe-Token: any\r\nX-Config-Name: V\r\n\r\n" + std::string(200000, 'b'), "V"},
  };
  for (const Case& k : cases) Create(k.file, k.content);
  // A symbolic link is not followed, whatever it names: it stays, and so
  // does what it names.
  dir_.Write("outside", "X-Probe-Token: t\r\nX-Config-Name: linked\r\n\r\n");
  fs::create_symlink(dir_.File("outside"), maildir_ + "/link");
  // A message moved in counts as created too.
  dir_.Write("moved", "X-Probe-Token: t\r\nX-Config-Name: moved\r\n\r\n");
  fs::rename(dir_.File("moved"), maildir_ + "/moved");

  ASSERT_TRUE(Eventually([&] { return LastDeliverTime(c, "moved").has_value(); }));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    EXPECT_EQ(fs::exists(maildir_ + "/" + k.file), k.server == nullptr);
    if (k.server) {
      EXPECT_GE(LastDeliverTime(c, k.server).value_or(0), before);
    }
  }
  EXPECT_FALSE(LastDeliverTime(c, "x1").has_value());
  EXPECT_FALSE(LastDeliverTime(c, "x2").has_value());
  EXPECT_FALSE(LastDeliverTime(c, "linked").has_value());
  EXPECT_TRUE(fs::is_symlink(maildir_ + "/link"));
  EXPECT_TRUE(fs::exists(dir_.File("outside")));
  EXPECT_FALSE(fs::exists(maildir_ + "/moved"));
  EXPECT_EQ(c->metrics().lastDeliverTime.Value("a"), 0);
}

TEST_F(MailMonitorTest, DisableDeletionKeepsTheFileAndDirectoriesAreIgnored) {
  cfg_.DisableDeletion = true;
  RunningCollector c(cfg_);
  c.StartProbing();
  fs::create_directories(maildir_ + "/new");  // a created entry whose read fails
  Create("probe", "X-Probe-Token: t\nX-Config-Name: kept\n\n");
  ASSERT_TRUE(Eventually([&] { return LastDeliverTime(c, "kept").has_value(); }));
  EXPECT_TRUE(fs::exists(maildir_ + "/probe"));
}

TEST_F(MailMonitorTest, EntriesMadeBeforeTheFirstScrapeAreHandledOnceItStarts) {
  RunningCollector c(cfg_);
  Create("early", "X-Probe-Token: t\nX-Config-Name: early\n\n");
  c.StartProbing();
  Create("late", "X-Probe-Token: t\nX-Config-Name: late\n\n");
  ASSERT_TRUE(Eventually([&] { return LastDeliverTime(c, "late").has_value(); }));
  // The early file's event was queued in the notifier before the monitor
  // ran; it is handled all the same, in order.
  EXPECT_TRUE(LastDeliverTime(c, "early").has_value());
}

}  // namespace
