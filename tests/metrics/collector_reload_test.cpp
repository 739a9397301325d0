// Reloading a running collector: which probers go on, stop or start, and
// which series stay, by counting probes and reading series, never by timing.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "collector_harness.h"
#include "metrics/collector.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using probetest::RunningCollector;
using probetest::Server;
using testsupport::Eventually;

// Counts the probes each server starts, and holds those of one server from
// its n-th on at their start.
class ProbeLog {
 public:
  metrics::ProbeTiming Timing() {
    metrics::ProbeTiming timing;
    timing.beforeProbe = [this](const std::string& server) {
      std::unique_lock lock(mu_);
      const int n = ++started_[server];
      changed_.wait(lock, [&] { return server != held_ || n < holdFrom_; });
    };
    return timing;
  }
  void HoldFrom(const std::string& server, int n) {
    std::lock_guard lock(mu_);
    held_ = server;
    holdFrom_ = n;
    changed_.notify_all();
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_.clear();
    changed_.notify_all();
  }
  int Started(const std::string& server) {
    std::lock_guard lock(mu_);
    return started_[server];
  }
  ~ProbeLog() { Release(); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, int> started_;
  std::string held_;
  int holdFrom_ = 0;
};

class CollectorReload : public ::testing::Test {
 protected:
  // Servers on a port nobody listens on: every probe is a refused,
  // counted submission. `host` tells their failures apart in the log.
  metrics::Config Config(std::vector<std::string> names, std::chrono::milliseconds interval = 200ms) {
    metrics::Config cfg;
    cfg.Interval = interval;
    cfg.Timeout = 1s;
    for (const std::string& name : names) {
      std::filesystem::create_directories(dir_.File("mail-" + name));
      cfg.Servers.push_back(Server(name, dir_.File("mail-" + name)));
    }
    return cfg;
  }
  static std::optional<double> Failures(RunningCollector& c, const std::string& server) {
    return c->metrics().sendFailures.Value(server);
  }

  testsupport::TempDir dir_;
  ProbeLog probes_;
};

TEST_F(CollectorReload, AddedServersGetSeriesRemovedOnesLoseThemChangedOnesKeepThem) {
  RunningCollector c(Config({"a", "b", "c"}), probes_.Timing());
  c.StartProbing();
  ASSERT_TRUE(Eventually([&] { return Failures(c, "b") >= 1; }));
  metrics::Config next = Config({"b", "c", "d"});
  next.Servers[0].SMTPHost = "127.0.0.2";  // b changed
  auto diff = c->Apply(next);
  ASSERT_TRUE(diff) << diff.error().Text();
  EXPECT_EQ(diff->Count(metrics::ConfigDiff::Kind::Changed), 1u);
  EXPECT_EQ(diff->Count(metrics::ConfigDiff::Kind::Unchanged), 1u);
  EXPECT_EQ(diff->Count(metrics::ConfigDiff::Kind::Added), 1u);
  EXPECT_EQ(diff->goneNames, std::vector<std::string>{"a"});

  std::set<std::string> servers;
  for (const probetest::Sample& s : probetest::Scrape(*c)) servers.insert(s.server);
  EXPECT_EQ(servers, (std::set<std::string>{"b", "c", "d"}));
  EXPECT_GE(Failures(c, "b"), 1);  // kept through the change
  EXPECT_EQ(Failures(c, "d"), 0);
  // The removed server probes no more while the others go on.
  const int aProbes = probes_.Started("a");
  const int dProbes = probes_.Started("d");
  ASSERT_TRUE(Eventually([&] { return probes_.Started("d") >= dProbes + 3 && probes_.Started("b") >= 3; }));
  EXPECT_EQ(probes_.Started("a"), aProbes);
  EXPECT_FALSE(Failures(c, "a"));
}

// The probe under way of an unchanged server ends and counts; the one of a
// removed server ends too, but writes to no series.
TEST_F(CollectorReload, AProbeUnderWayIsNeverCutShortButARemovedServersGoesNowhere) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "unchanged");
    probetest::StderrCapture err;
    ProbeLog probes;
    metrics::Config cfg = Config({"a", "b"});
    cfg.Servers[0].SMTPHost = "127.0.0.3";
    RunningCollector c(cfg, probes.Timing());
    // A held probe holds an io thread, which the collector's end joins.
    const std::unique_ptr<ProbeLog, void (*)(ProbeLog*)> releaseAtEnd(&probes, [](ProbeLog* p) { p->Release(); });
    probes.HoldFrom("a", 1);
    c.StartProbing();
    ASSERT_TRUE(Eventually([&] { return probes.Started("a") == 1; }));
    metrics::Config next = removed ? Config({"b", "c"}) : cfg;
    if (!removed) next.Servers.push_back(Server("c", dir_.File("mail-c")));
    ASSERT_TRUE(c->Apply(next));
    probes.HoldFrom("a", 2);
    if (removed) {
      ASSERT_TRUE(err.WaitFor("127.0.0.3")) << "the held probe's submission failed";
      // Its record, had it made one, came right after that line.
      const int b = probes.Started("b");
      ASSERT_TRUE(Eventually([&] { return probes.Started("b") > b + 1; }));
      EXPECT_FALSE(Failures(c, "a"));
      EXPECT_EQ(probes.Started("a"), 1);
    } else {
      // The second probe starts only once the first has ended.
      ASSERT_TRUE(Eventually([&] { return probes.Started("a") == 2; }));
      EXPECT_EQ(Failures(c, "a"), 1);
    }
  }
}

TEST_F(CollectorReload, ANewIntervalMovesTheProbersThatStay) {
  RunningCollector c(Config({"a"}, 1h), probes_.Timing());
  c.StartProbing();
  ASSERT_TRUE(c->Apply(Config({"a"}, 200ms)));
  EXPECT_TRUE(Eventually([&] { return probes_.Started("a") >= 2; }));
}

// A reload before the first scrape: the first scrape starts the new set.
TEST_F(CollectorReload, BeforeTheFirstScrapeTheNewSetIsWhatStarts) {
  RunningCollector c(Config({"a"}), probes_.Timing());
  ASSERT_TRUE(c->Apply(Config({"b"})));
  std::set<std::string> servers;
  for (const probetest::Sample& s : probetest::Scrape(*c)) servers.insert(s.server);
  EXPECT_EQ(servers, std::set<std::string>{"b"});
  ASSERT_TRUE(Eventually([&] { return probes_.Started("b") >= 2; }));
  EXPECT_EQ(probes_.Started("a"), 0);
}

TEST_F(CollectorReload, TogglingExtendedMetricsIsRefusedAndChangesNothing) {
  RunningCollector c(Config({"a"}, 1h));
  metrics::Config next = Config({"b"}, 1h);
  next.ExtendedMetrics = true;
  auto refused = c->Apply(next);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "extended_metrics cannot change without a restart: it is false in force and true in the file");
  EXPECT_EQ(Failures(c, "a"), 0);
  EXPECT_FALSE(Failures(c, "b"));
}

}  // namespace
