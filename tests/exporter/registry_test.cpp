// The process-wide list of metric sources and its bridge into the private
// Prometheus registry.

#include "exporter/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "metrics/metric_set.h"
#include "prom/metric_sink.h"
#include "prom/registry.h"
#include "prom/serve_metrics.h"

namespace {

// A source that logs its calls and runs an optional script.
struct Source : exporter::Metric {
  Source(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  void Collect(prom::MetricSink& sink) override {
    log->push_back(name);
    if (script) script(sink);
  }
  std::string name;
  std::vector<std::string>* log;
  std::function<void(prom::MetricSink&)> script;
};

// The probe families as one source, the way the collector hands them over.
struct ProbeSource : exporter::Metric {
  metrics::Metrics families;
  void Collect(prom::MetricSink& sink) override { families.Collect(sink); }
};

TEST(Registry, CollectsEverySourceInRegistrationOrder) {
  std::vector<std::string> log;
  Source a("a", &log), b("b", &log), c("c", &log);
  auto registry = exporter::NewRegistry();
  exporter::Register(*registry, &a, &b);
  const auto snapshot = registry->GetMetrics();
  registry->Register(&c);
  registry->Register(&a);

  EXPECT_EQ(snapshot, (std::vector<exporter::Metric*>{&a, &b}));  // a copy: later registrations don't show
  EXPECT_EQ(registry->GetMetrics(), (std::vector<exporter::Metric*>{&a, &b, &c, &a}));
  prom::MetricSink sink;
  registry->Collect(sink);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST(Registry, ScrapesThroughThePrivateRegistry) {
  struct Case {
    const char* what;
    int registrations;  // of the probe source
    int status;
    std::string bodyStart;
  };
  const Case cases[] = {
      {"no sources: an empty body", 0, 200, ""},
      {"one source", 1, 200, "# HELP mail_deliver_durations_seconds"},
      // Registered twice, it is collected twice: every series is a duplicate.
      {"the same source twice", 2, 500, "An error has occurred while serving metrics:\n\n8 error(s) occurred:\n* "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeSource probe;
    probe.families.InitSeries("mx.example.org");
    std::vector<std::string> log;
    Source silent("silent", &log);  // sends nothing: adds nothing
    auto registry = exporter::NewRegistry();
    registry->Register(&silent);
    for (int i = 0; i < c.registrations; ++i) registry->Register(&probe);
    prom::Registry promReg;
    exporter::RegisterPrometheus(promReg, *registry);
    const auto answer = prom::ServeMetrics(promReg, "", "");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body.substr(0, c.bodyStart.size()), c.bodyStart);
    if (c.registrations == 0) {
      EXPECT_EQ(answer.body, "");
    }
  }
}

TEST(Registry, SourcesCollectWithoutTheLockHeld) {
  // While a source collects, another thread registers a source. Were the
  // list's lock still held, the registration would wait for the collection
  // to end, and the source would see it time out.
  auto registry = exporter::NewRegistry();
  std::vector<std::string> log;
  Source late("late", &log), waiting("waiting", &log);
  std::atomic<bool> registered = false;
  bool sawRegistration = false;
  std::thread registrar;
  waiting.script = [&](prom::MetricSink&) {
    registrar = std::thread([&] {
      registry->Register(&late);
      registered = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!registered && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    sawRegistration = registered;
  };
  registry->Register(&waiting);
  prom::MetricSink sink;
  registry->Collect(sink);
  registrar.join();
  EXPECT_TRUE(sawRegistration);
  EXPECT_EQ(registry->GetMetrics().size(), 2u);
}

TEST(Registry, MissingSourceAddsNothing) {
  auto registry = exporter::NewRegistry();
  registry->Register(nullptr);
  prom::MetricSink sink;
  registry->Collect(sink);
  EXPECT_TRUE(sink.AllSeries().empty());
}

}  // namespace
