/*
 * Checks what a collector shows and logs from its construction to its first probes. The tests
 * build a configuration over Maildirs in a TempDir, hand it to a RunningCollector and read back a
 * scrape, a metric or the captured output. The first scrape also starts the probing, so merely
 * looking at the series sets things in motion. Messages logged during construction are seen only
 * if the StderrCapture was made before the collector.
 */
#include "metrics/collector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "collector_harness.h"
#include "support/process.h"
#include "support/smtp_server.h"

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
// The order counts as well: a scrape has to hand over the families in just this sequence.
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
    // A minute between probes keeps repeated probes out of tests that finish much sooner.
    cfg.Interval = 1min;
    cfg.Timeout = 5s;
    for (const std::string& name : names) {
      // The directory must exist for the collector to watch it; a missing one brings a log line,
      // which a test below provokes on purpose.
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
  // Eight families times two servers.
  ASSERT_EQ(samples.size(), 16u);
  // Ten bounds doubling from 0.1; those for delivery below rise from 0.1 in steps of 0.5.
  const std::vector<double> sendBounds = {0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 12.8, 25.6, 51.2};
  const std::vector<double> deliverBounds = {0.1, 0.6, 1.1, 1.6, 2.1, 2.6, 3.1, 3.6, 4.1, 4.6};
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    // The two servers of a family stand next to each other: samples 0 and 1 belong to family 0,
    // samples 14 and 15 to family 7. Which server comes first is left open.
    const Family& want = kFamilies[i / 2];
    SCOPED_TRACE(want.name + std::string(" ") + s.server);
    EXPECT_EQ(s.family, want.name);
    EXPECT_EQ(s.help, want.help);
    EXPECT_EQ(s.type, want.type);
    EXPECT_EQ(s.value, 0);
    if (want.type == MetricType::Histogram) {
      // A histogram begins with one observation of 0, so its sum is 0 and its count 1. As 0 lies
      // below the lowest bound and buckets are cumulative, all ten hold 1.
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
      // Both entries add their initial observation to the one shared histogram, hence 2 and not 1.
      EXPECT_EQ(s.count, 2u);
    }
  }
}

TEST_F(CollectorTest, NoServersNoSeries) {
  RunningCollector c(Config({}));
  EXPECT_TRUE(Scrape(*c).empty());
  // The second scrape comes after the one that started the probing and must still find nothing.
  EXPECT_TRUE(Scrape(*c).empty());
}

TEST_F(CollectorTest, ConcurrentFirstScrapesStartProbingOnce) {
  probetest::StderrCapture err;
  RunningCollector c(Config({"a", "b"}));
  std::vector<std::thread> scrapers;
  std::vector<size_t> seen(8);
  // Each thread writes only its own element of a vector that no longer grows, so no lock is
  // needed; the joins make the results visible here.
  for (size_t i = 0; i < seen.size(); ++i) scrapers.emplace_back([&, i] { seen[i] = Scrape(*c).size(); });
  for (auto& t : scrapers) t.join();
  // Scrapes that lose the race must also see the full set, not one still being filled.
  for (size_t n : seen) EXPECT_EQ(n, 16u);
  Scrape(*c);
  // This line is logged once per start, so its count tells how often probing began, the later
  // single scrape included.
  EXPECT_EQ(err.Count("Starting collector with interval 1m0s\n"), 1u) << err.Text();
}

TEST_F(CollectorTest, AMaildirThatCannotBeWatchedIsLoggedAndLeftOut) {
  probetest::StderrCapture err;
  metrics::Config cfg = Config({"a"});
  cfg.Servers.push_back(Server("missing", dir_.File("no-such-maildir")));
  RunningCollector c(cfg);
  // Checked before any scrape, because the watches are set up while the collector is built.
  EXPECT_TRUE(err.Contains("Cannot watch maildir: " + dir_.File("no-such-maildir") +
                           ": No such file or directory; going on without watching it\n"))
      << err.Text();
  // The server is left out of the watching only: its eight series are there beside those of "a".
  EXPECT_EQ(Scrape(*c).size(), 16u);
}

TEST_F(CollectorTest, CloseSaysSoOnStandardOutput) {
  RunningCollector c(Config({"a"}));
  // Capturing starts just before Close, so the exact comparison covers what Close prints and
  // nothing from the construction.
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
    // Only "b" gets an id, so a line naming "a" would mean the check looked at the wrong server.
    cfg.Servers[1].AuthservId = c.authservId;
    RunningCollector collector(cfg);
    EXPECT_EQ(collector->extended() != nullptr, c.extended);
    EXPECT_EQ(err.Count("Server \"b\" sets authserv_id but extended_metrics is off: its Authentication-Results "
                        "are not read\n"),
              c.logged ? 1u : 0u);
    EXPECT_FALSE(err.Contains("Server \"a\""));
  }
}

TEST_F(CollectorTest, TheFirstProbeOfAMaildirOrJunkFolderIsFoundWhenItLandsNotAtTheNextCheck) {
  // Servers that deliver before they answer the end of the data: the first
  // probe's message is in new/ before its poller exists, and its pollers
  // look only every 30 s, so only a watch made before the first probe finds
  // it in time.
  struct Case {
    const char* server;
    const char* deliveredInto;  // under the server's Maildir
  } cases[] = {{"inbox", ""}, {"junk", "/.Junk"}};
  metrics::Config cfg;
  cfg.Interval = 1s;
  // Longer than the 10 s wait below: a first probe that missed its message would still be under
  // way then, and no second probe could succeed in its place.
  cfg.Timeout = 20s;
  // Held by pointer, so that a growing vector does not move a running server. Declared before the
  // collector, the servers also outlive its probes.
  std::vector<std::unique_ptr<testsupport::ScriptedSmtpServer>> smtp;
  for (const Case& c : cases) {
    const std::string maildir = dir_.File(c.server);
    // Both servers get the same folders, so the cases differ only in where the message lands.
    for (const char* sub : {"/new", "/tmp", "/cur", "/.Junk/new", "/.Junk/tmp", "/.Junk/cur"})
      std::filesystem::create_directories(maildir + sub);
    testsupport::SmtpServerOptions o;
    o.maildir = maildir + c.deliveredInto;
    smtp.push_back(std::make_unique<testsupport::ScriptedSmtpServer>(o));
    cfg.Servers.push_back(Server(c.server, maildir));
    // Replaces the port 1 that Server() fills in with the one the scripted server listens on.
    cfg.Servers.back().SMTPPort = smtp.back()->port();
    cfg.Servers.back().JunkFolders = {".Junk"};
  }
  probetest::StderrCapture err;
  RunningCollector c(cfg, {.pollPeriod = 30s});
  c.StartProbing();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.server);
    // Waits 10 s, a third of the poll period, so a message found only by the next poll would come
    // too late.
    EXPECT_TRUE(testsupport::Eventually([&] { return c->metrics().deliverSuccess.Value(k.server) == 1; }, 10s))
        << err.Text();
  }
}

}  // namespace
