#pragma once
// The process-wide list of metric sources, seen by the private Prometheus
// registry as one collector.

#include <memory>
#include <shared_mutex>
#include <vector>

#include "exporter/metric.h"
#include "prom/collector.h"

namespace prom {
class Registry;
}

namespace exporter {

// Thread-safe. Sources are only ever added; each must outlive the registry.
class Registry : public prom::Collector {
 public:
  // Appends the source; the same source twice is collected twice.
  void Register(Metric* metric);

  // The sources registered so far, in registration order (a copy).
  std::vector<Metric*> GetMetrics() const;

  // Asks every source in order, without holding the lock while they run.
  void Collect(prom::MetricSink& sink) override;

 private:
  std::vector<Metric*> metrics_;
  mutable std::shared_mutex mu_;
};

std::unique_ptr<Registry> NewRegistry();

// Registers each source, in the order given.
template <typename... Metrics>
void Register(Registry& registry, Metrics*... metrics) {
  (registry.Register(metrics), ...);
}

// Registers `registry` into `promReg` as one collector. A refusal ends the
// process with a fatal message carrying the registry's error text.
void RegisterPrometheus(prom::Registry& promReg, Registry& registry);

}  // namespace exporter
