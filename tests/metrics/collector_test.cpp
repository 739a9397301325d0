#include "metrics/collector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "collector_harness.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using probetest::RunningCollector;
using probetest::Sample;
using probetest::Scrape;
using probetest::Server;
using prom::MetricType;

struct Family {
  const char* name;
  const char* help;
  MetricType type;
};
const Family kFamilies[] = {
    {"mail_deliver_success", "Successful mail delivery status", MetricType::Gauge},
    {"mail_send_fails_total", "Total failed send attempts", MetricType::Counter},
    {"mail_last_send_duration_seconds", "Duration of the last successful mail send", MetricType::Gauge},
    {"mail_send_durations_seconds", "Histogram of mail send durations", MetricType::Histogram},
    {"mail_last_deliver_duration_seconds", "Duration of the last successful mail delivery", MetricType::Gauge},
    {"mail_deliver_durations_seconds", "Histogram of mail delivery durations", MetricType::Histogram},
    {"mail_last_deliver_time", "Timestamp of last successful delivery", MetricType::Gauge},
    {"mail_late_mails_total", "Total late delivered mails", MetricType::Counter},
};

class CollectorTest : public ::testing::Test {
 protected:
  metrics::Config Config(std::vector<std::string> names) {
    metrics::Config cfg;
    cfg.Interval = 1min;
    cfg.Timeout = 5s;
    for (const std::string& name : names) {
      std::filesystem::create_directories(dir_.File("mail-" + name));
      cfg.Servers.push_back(Server(name, dir_.File("mail-" + name)));
    }
    return cfg;
  }
  testsupport::TempDir dir_;
};

TEST_F(CollectorTest, EveryServerStartsWithItsInitialSeriesInFieldOrder) {
  RunningCollector c(Config({"b", "a"}));
  const std::vector<Sample> samples = Scrape(*c);
  ASSERT_EQ(samples.size(), 16u);
  const std::vector<double> sendBounds = {0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 12.8, 25.6, 51.2};
  const std::vector<double> deliverBounds = {0.1, 0.6, 1.1, 1.6, 2.1, 2.6, 3.1, 3.6, 4.1, 4.6};
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    const Family& want = kFamilies[i / 2];
    SCOPED_TRACE(want.name + std::string(" ") + s.server);
    EXPECT_EQ(s.family, want.name);
    EXPECT_EQ(s.help, want.help);
    EXPECT_EQ(s.type, want.type);
    EXPECT_EQ(s.value, 0);
    if (want.type == MetricType::Histogram) {
      EXPECT_EQ(s.count, 1u);
      EXPECT_EQ(s.buckets, std::vector<uint64_t>(10, 1));
      // Compared exactly: the bounds are running sums and products.
      EXPECT_EQ(s.bounds, s.family == "mail_send_durations_seconds" ? sendBounds : deliverBounds);
    }
  }
  std::set<std::string> servers;
  for (const Sample& s : samples) servers.insert(s.server);
  EXPECT_EQ(servers, (std::set<std::string>{"a", "b"}));
}

TEST_F(CollectorTest, EqualNamesShareOneSeries) {
  RunningCollector c(Config({"a", "a"}));
  const std::vector<Sample> samples = Scrape(*c);
  ASSERT_EQ(samples.size(), 8u);
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.family);
    EXPECT_EQ(s.server, "a");
    if (s.type == MetricType::Histogram) {
      EXPECT_EQ(s.count, 2u);
    }
  }
}

TEST_F(CollectorTest, NoServersNoSeries) {
  RunningCollector c(Config({}));
  EXPECT_TRUE(Scrape(*c).empty());
  EXPECT_TRUE(Scrape(*c).empty());
}

TEST_F(CollectorTest, ConcurrentFirstScrapesStartProbingOnce) {
  probetest::StderrCapture err;
  RunningCollector c(Config({"a", "b"}));
  std::vector<std::thread> scrapers;
  std::vector<size_t> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) scrapers.emplace_back([&, i] { seen[i] = Scrape(*c).size(); });
  for (auto& t : scrapers) t.join();
  for (size_t n : seen) EXPECT_EQ(n, 16u);
  Scrape(*c);
  EXPECT_EQ(err.Count("Starting collector with interval 1m0s\n"), 1u) << err.Text();
}

TEST_F(CollectorTest, AMaildirThatCannotBeWatchedIsLoggedAndLeftOut) {
  probetest::StderrCapture err;
  metrics::Config cfg = Config({"a"});
  cfg.Servers.push_back(Server("missing", dir_.File("no-such-maildir")));
  RunningCollector c(cfg);
  EXPECT_TRUE(err.Contains("Cannot watch maildir: " + dir_.File("no-such-maildir") +
                           ": No such file or directory; going on without watching it\n"))
      << err.Text();
  EXPECT_EQ(Scrape(*c).size(), 16u);
}

TEST_F(CollectorTest, CloseSaysSoOnStandardOutput) {
  RunningCollector c(Config({"a"}));
  testing::internal::CaptureStdout();
  c->Close();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Closing collector\n");
}

// An authserv_id can stay in place while the extended set is switched off,
// but the start says it is not used.
TEST_F(CollectorTest, AuthservIdWithoutExtendedMetricsIsLoggedAsUnused) {
  struct Case {
    bool extended;
    const char* authservId;
    bool logged;
  } cases[] = {{false, "mx.example.test", true}, {false, "", false}, {true, "mx.example.test", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extended ? "extended, " : "not extended, ") + c.authservId);
    probetest::StderrCapture err;
    metrics::Config cfg = Config({"a", "b"});
    cfg.ExtendedMetrics = c.extended;
    cfg.Servers[1].AuthservId = c.authservId;
    RunningCollector collector(cfg);
    EXPECT_EQ(collector->extended() != nullptr, c.extended);
    EXPECT_EQ(err.Count("Server \"b\" sets authserv_id but extended_metrics is off: its Authentication-Results "
                        "are not read\n"),
              c.logged ? 1u : 0u);
    EXPECT_FALSE(err.Contains("Server \"a\""));
  }
}

// A valid server "ok" and, after it, the server "mx1" that a case fills in.
metrics::Config OkAndMx1() {
  metrics::Config cfg;
  cfg.Interval = 1min;
  cfg.Servers.resize(2);
  cfg.Servers[0].Name = "ok";
  cfg.Servers[1].Name = "mx1";
  return cfg;
}

TEST(ValidateConfig, RefusesATlsValueThatNamesNoPolicy) {
  struct Case {
    const char* tls;
    bool accepted;
  } cases[] = {{"", true},          {"starttls", true}, {"require", true}, {"implicit", true},
               {"STARTTLS", false}, {"none", false},    {"tls", false},    {"implicit ", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls);
    metrics::Config cfg = OkAndMx1();
    cfg.Servers[1].Tls = c.tls;
    utils::Error err = metrics::ValidateConfig(cfg);
    EXPECT_EQ(err.Text(), c.accepted ? "" : std::string("invalid probe configuration: server \"mx1\": tls must be ") +
                                               "starttls, require or implicit, got \"" + c.tls + "\"");
  }
}

TEST(ValidateConfig, RefusesAnIntervalBelowOneSecondOnlyWithServers) {
  struct Case {
    utils::Duration interval;
    size_t servers;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {0s, 1, "invalid probe configuration: interval must be positive, got 0s"},
      {-1500ms, 2, "invalid probe configuration: interval must be positive, got -1.5s"},
      {30ns, 1,
       "invalid probe configuration: interval must be at least 1s, got 30ns; a number without a unit counts "
       "nanoseconds: write the unit, as in \"30s\""},
      {999ms, 1,
       "invalid probe configuration: interval must be at least 1s, got 999ms; a number without a unit counts "
       "nanoseconds: write the unit, as in \"30s\""},
      {1s, 1, nullptr},
      {1min, 1, nullptr},
      {30ns, 0, nullptr},
      {0s, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utils::FormatDuration(c.interval));
    metrics::Config cfg;
    cfg.Interval = c.interval;
    cfg.Servers.resize(c.servers);
    utils::Error err = metrics::ValidateConfig(cfg);
    EXPECT_EQ(static_cast<bool>(err), c.error != nullptr);
    if (c.error) {
      EXPECT_EQ(err.Text(), c.error);
    }
  }
}

}  // namespace

TEST(ValidateConfig, RefusesAnUnusableImapBlockOrJunkFolder) {
  const auto imap = [](void (*change)(metrics::ImapConfig&)) {
    metrics::ImapConfig i;
    i.Host = "imap.example.test";
    i.Username = "probe";
    i.Password = "hunter2-secret";
    change(i);
    return std::optional<metrics::ImapConfig>(i);
  };
  const auto same = [](metrics::ImapConfig&) {};
  struct Case {
    const char* what;
    std::optional<metrics::ImapConfig> imap;
    std::vector<std::string> junk;
    const char* error;  // after the server's name; nullptr: accepted
  } cases[] = {
      {"maildir", std::nullopt, {".Junk", ".Spam", "..Junk", ".INBOX.Junk"}, nullptr},
      {"imap defaults", imap(same), {"Junk", "[Gmail]/Spam", "INBOX/Junk", "..", "Spam"}, nullptr},
      {"imap starttls", imap([](metrics::ImapConfig& i) { i.Tls = "starttls"; }), {}, nullptr},
      {"imap port 65535", imap([](metrics::ImapConfig& i) { i.Port = 65535; }), {}, nullptr},
      {"no host", imap([](metrics::ImapConfig& i) { i.Host = ""; }), {}, "imap host must not be empty"},
      {"no user", imap([](metrics::ImapConfig& i) { i.Username = ""; }), {}, "imap username must not be empty"},
      {"port 0", imap([](metrics::ImapConfig& i) { i.Port = 0; }), {},
       "imap port must be between 1 and 65535, got 0"},
      {"port 65536", imap([](metrics::ImapConfig& i) { i.Port = 65536; }), {},
       "imap port must be between 1 and 65535, got 65536"},
      {"tls", imap([](metrics::ImapConfig& i) { i.Tls = "none"; }), {},
       "imap tls must be implicit or starttls, got \"none\""},
      {"tls require", imap([](metrics::ImapConfig& i) { i.Tls = "require"; }), {},
       "imap tls must be implicit or starttls, got \"require\""},
      {"no folder", imap([](metrics::ImapConfig& i) { i.Folder = ""; }), {}, "imap folder must not be empty"},
      {"empty imap junk", imap(same), {"Junk", ""}, "junk_folders must not hold an empty name"},
      {"empty maildir junk", std::nullopt, {""}, "junk_folders must not hold an empty name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    metrics::Config cfg = OkAndMx1();
    cfg.Servers[1].Imap = c.imap;
    cfg.Servers[1].JunkFolders = c.junk;
    utils::Error err = metrics::ValidateConfig(cfg);
    EXPECT_EQ(err.Text(), c.error ? std::string("invalid probe configuration: server \"mx1\": ") + c.error : "");
    EXPECT_EQ(err.Text().find("hunter2"), std::string::npos);
  }
  // In a Maildir, a junk folder is a Maildir++ sub-folder: nothing that
  // could name a directory outside it.
  for (const std::string& folder : std::vector<std::string>{"Junk", ".", "..", "./Junk", "../.Junk", "/tmp/.Junk", ".Junk/new",
                                   std::string(".Ju\0nk", 6)}) {
    SCOPED_TRACE(folder);
    metrics::Config cfg;
    cfg.Interval = 1min;
    cfg.Servers.resize(1);
    cfg.Servers[0].Name = "mx1";
    cfg.Servers[0].JunkFolders = {".Junk", folder};
    EXPECT_EQ(metrics::ValidateConfig(cfg).Text(),
              "invalid probe configuration: server \"mx1\": junk folder \"" + folder +
                  "\" is not a Maildir++ sub-folder name: it must start with \".\", hold no \"/\" and not be \".\" "
                  "or \"..\"");
  }
}
