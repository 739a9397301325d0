#include "exporter/registry.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "prom/registry.h"

namespace exporter {

void Registry::Register(Metric* metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(metric);
}

std::vector<Metric*> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Collect(prom::MetricSink& sink) {
  // A copy, so sources collect without the lock and a slow one never holds
  // up a registration or another scrape.
  // A missing source (one that could not be built) adds nothing.
  for (Metric* metric : GetMetrics())
    if (metric != nullptr) metric->Collect(sink);
}

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

void RegisterPrometheus(prom::Registry& promReg, Registry& registry) {
  if (const utils::Error err = promReg.Register(registry)) {
    fmt::print(stderr, "fatal: registering the metric registry: {}\n", err.Text());
    std::exit(1);
  }
}

}  // namespace exporter
