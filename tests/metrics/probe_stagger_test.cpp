#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "collector_harness.h"
#include "metrics/probe_schedule.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Schedule {
  const char* name;
  size_t servers;
  bool spread;
  std::vector<Clock::duration> want;  // each server's first probe after the first scrape
};

const Clock::duration kInterval = 1500ms;

// One interval after the start for every prober, as a ticker made at the
// start ticks; with spread_probes, server i of N (configuration order) at
// interval × (i + 1) / N, the last one still a whole interval after it.
const Schedule kSchedules[] = {
    {"one server", 1, false, {1500ms}},
    {"one server, spread", 1, true, {1500ms}},
    {"three servers", 3, false, {1500ms, 1500ms, 1500ms}},
    {"three servers, spread", 3, true, {500ms, 1000ms, 1500ms}},
};

metrics::Config Probing(const Schedule& s, const std::string& dir) {
  metrics::Config cfg;
  cfg.Interval = kInterval;
  cfg.Timeout = 1s;
  cfg.SpreadProbes = s.spread;
  const std::vector<std::string> names = {"c", "a", "b"};  // not in name order
  for (size_t i = 0; i < s.servers; ++i) cfg.Servers.push_back(probetest::Server(names[i], dir + "/" + names[i]));
  return cfg;
}

TEST(ProbeStagger, FirstProbeTimesFollowTheSchedule) {
  for (const Schedule& s : kSchedules) {
    SCOPED_TRACE(s.name);
    const metrics::Config cfg = Probing(s, "/nonexistent");
    for (size_t i = 0; i < s.servers; ++i) EXPECT_EQ(metrics::FirstProbeAfter(cfg, i, s.servers), s.want[i]) << i;
  }
}

// The schedule as the probers keep it: every case runs at once, each with a
// collector of its own, so the table takes one interval.
TEST(ProbeStagger, ProbersTakeTheirFirstProbesOnSchedule) {
  struct Run {
    const Schedule* schedule;
    std::mutex mu;
    std::set<std::string> probed;
    std::vector<std::pair<std::string, Clock::duration>> firsts;  // in the order they came
    Clock::time_point scraped;
  };
  testsupport::TempDir dir;
  probetest::StderrCapture err;  // the probes' log lines, shown only on failure
  std::vector<std::unique_ptr<Run>> runs;
  std::vector<std::unique_ptr<probetest::RunningCollector>> collectors;
  for (const Schedule& s : kSchedules) {
    Run& run = *runs.emplace_back(std::make_unique<Run>());
    run.schedule = &s;
    metrics::ProbeTiming timing;
    timing.beforeProbe = [&run](const std::string& server) {
      std::lock_guard lock(run.mu);
      if (run.probed.insert(server).second) run.firsts.emplace_back(server, Clock::now() - run.scraped);
    };
    collectors.push_back(std::make_unique<probetest::RunningCollector>(Probing(s, dir.path()), timing));
  }
  for (size_t k = 0; k < runs.size(); ++k) {
    {
      std::lock_guard lock(runs[k]->mu);
      runs[k]->scraped = Clock::now();
    }
    collectors[k]->StartProbing();
  }
  for (const std::unique_ptr<Run>& run : runs) {
    SCOPED_TRACE(run->schedule->name);
    ASSERT_TRUE(testsupport::Eventually([&] {
      std::lock_guard lock(run->mu);
      return run->firsts.size() == run->schedule->servers;
    }));
    std::lock_guard lock(run->mu);
    const Schedule& s = *run->schedule;
    const metrics::Config cfg = Probing(s, dir.path());
    for (size_t i = 0; i < s.servers; ++i) {
      SCOPED_TRACE(i);
      // A timer never fires early: nobody comes before its time.
      EXPECT_GE(run->firsts[i].second, s.want[i]);
      if (s.spread) {
        EXPECT_EQ(run->firsts[i].first, cfg.Servers[i].Name) << "spread in configuration order";
      }
    }
    // Spread, not bunched at the end of the interval: the first server's
    // first probe came before the last one's was even due.
    if (s.spread && s.servers > 1) {
      EXPECT_LT(run->firsts.front().second, kInterval) << "not spread";
    }
  }
}

}  // namespace
