// Reloading from the file: what is refused, what the refusal says, and
// what the reload metrics show.

#include "metrics/reloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <set>

#include "collector_harness.h"
#include "prom/metric_sink.h"

namespace {

using namespace std::chrono_literals;
using probetest::RunningCollector;

// Successful (0/1) and the time of the last success.
std::pair<double, double> ReloadSeries(metrics::ReloadMetrics& m) {
  prom::MetricSink sink;
  m.Collect(sink);
  EXPECT_EQ(sink.AllSeries().size(), 2u);
  return {sink.AllSeries()[0].value, sink.AllSeries()[1].value};
}

std::set<std::string> Servers(metrics::Collector& c) {
  std::set<std::string> out;
  for (const probetest::Sample& s : probetest::Scrape(c)) out.insert(s.server);
  return out;
}

class ReloaderTest : public ::testing::Test {
 protected:
  std::string Probing(const std::string& name) const {
    return "interval: 1h\ntimeout: 5s\nservers:\n  - name: " + name +
           "\n    smtp_host: 127.0.0.1\n    smtp_port: 1\n    maildir_path: " + dir_.File("mail") + "\n";
  }
  metrics::Config Start() {
    metrics::Config cfg;
    cfg.Interval = 1h;
    cfg.Servers.push_back(probetest::Server("a", dir_.File("mail")));
    return cfg;
  }
  testsupport::TempDir dir_;
  const std::string path_ = dir_.File("pellor.yaml");
};

// Refused as a whole, with the text the start would have ended with, at
// error level; the set in force stays and the process goes on.
TEST_F(ReloaderTest, ARefusedFileKeepsTheConfigurationInForce) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: none
    std::string error;                // how the error text begins
  };
  const Case cases[] = {
      {"missing", std::nullopt, "Failed to load config: error reading config: "},
      {"not YAML", "servers: [unclosed\n", "Failed to load config: error parsing config: "},
      {"invalid", Probing("b") + "    tls: sometimes\n",
       "invalid probe configuration: server \"b\": tls must be starttls, require or implicit, got \"sometimes\""},
      {"needs a restart", Probing("b") + "extended_metrics: true\n",
       "Failed to reload config: extended_metrics cannot change without a restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    probetest::StderrCapture err;
    std::filesystem::remove(path_);
    if (c.file) dir_.Write("pellor.yaml", *c.file);
    RunningCollector collector(Start());
    metrics::ReloadMetrics reloadMetrics;
    const double started = ReloadSeries(reloadMetrics).second;
    metrics::Reloader reloader(*collector, path_, &reloadMetrics);
    const utils::Error refused = reloader.Reload();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused.Text().rfind(c.error, 0), 0u) << refused.Text();
    EXPECT_TRUE(err.Contains("level=error")) << err.Text();
    // Quotes are escaped in the log line's key-value form.
    EXPECT_TRUE(err.Contains(c.error.substr(0, c.error.find('"')))) << err.Text();
    EXPECT_EQ(Servers(*collector), std::set<std::string>{"a"});
    EXPECT_EQ(ReloadSeries(reloadMetrics), std::pair(0.0, started));
  }
}

TEST_F(ReloaderTest, AGoodFileIsPutInForceAndCounted) {
  RunningCollector collector(Start());
  metrics::ReloadMetrics reloadMetrics;
  metrics::Reloader reloader(*collector, path_, &reloadMetrics);
  ASSERT_TRUE(reloader.Reload());  // a failure first: the gauge must come back to 1
  const double before = ReloadSeries(reloadMetrics).second;
  dir_.Write("pellor.yaml", Probing("b"));
  std::promise<utils::Error> done;
  reloader.ReloadInBackground([&](const utils::Error& e) { done.set_value(e); });
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(Servers(*collector), std::set<std::string>{"b"});
  const auto [succeeded, at] = ReloadSeries(reloadMetrics);
  EXPECT_EQ(succeeded, 1);
  EXPECT_GE(at, before);
}

}  // namespace
