#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "collector_harness.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Probers that all took their first probe one interval after the start made
// every round a burst of one probe per server. Their first probes now spread
// over the first interval, in configuration order: the i-th of n comes
// interval × (i + 1) / n after the first scrape, the last one a whole
// interval after it, as a lone prober's does.
TEST(ProbeStagger, FirstProbesSpreadOverTheFirstIntervalInConfigurationOrder) {
  testsupport::TempDir dir;
  metrics::Config cfg;
  cfg.Interval = 2s;  // n = 4: 500 ms between first probes
  cfg.Timeout = 1s;
  const std::vector<std::string> names = {"d", "b", "a", "c"};  // not in name order
  for (const std::string& name : names) cfg.Servers.push_back(probetest::Server(name, dir.File(name)));

  struct FirstProbe {
    std::string server;
    Clock::duration after;  // the first scrape
  };
  std::mutex mu;
  std::set<std::string> probed;
  std::vector<FirstProbe> firsts;
  Clock::time_point scraped;
  metrics::ProbeTiming timing;
  timing.beforeProbe = [&](const std::string& server) {
    std::lock_guard lock(mu);
    if (probed.insert(server).second) firsts.push_back({server, Clock::now() - scraped});
  };

  probetest::StderrCapture err;  // the probes' log lines, shown only on failure
  probetest::RunningCollector c(cfg, timing);
  {
    std::lock_guard lock(mu);
    scraped = Clock::now();
  }
  c.StartProbing();
  ASSERT_TRUE(testsupport::Eventually([&] {
    std::lock_guard lock(mu);
    return firsts.size() == names.size();
  }));

  std::lock_guard lock(mu);
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(firsts[i].server, names[i]) << "first probes in configuration order";
    // A timer never fires early: nobody comes before its share of the interval.
    EXPECT_GE(firsts[i].after, cfg.Interval * (i + 1) / names.size());
  }
  // Spread, not bunched at the end of the interval: the first server's first
  // probe came before the last one's was even due.
  EXPECT_LT(firsts.front().after, cfg.Interval) << "no stagger: every first probe waited a whole interval";
}

}  // namespace
