#pragma once
// How the last reload of the probe configuration went, in the extended set
// only: whether it succeeded, and when the configuration in force was last
// read successfully (at the start, or by a reload). Both start as a
// successful load at construction.
//
// Thread-safety: Record and Collect may run in any threads at once.

#include <mutex>

#include "prom/collector.h"

namespace metrics {

class ReloadMetrics final : public prom::Collector {
 public:
  ReloadMetrics();

  // A reload ended: succeeded or refused.
  void Record(bool succeeded);

  void Collect(prom::MetricSink& sink) override;

 private:
  std::mutex mu_;
  bool lastSucceeded_ = true;  // guarded by mu_
  double lastSuccess_ = 0;     // Unix seconds; guarded by mu_
};

}  // namespace metrics
