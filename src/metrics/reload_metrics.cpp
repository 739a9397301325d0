/*
 * Holds the outcome of the latest reload and the time of the last successful one, and writes both
 * as gauges on each collection, under one mutex so that a scrape never pairs the flag of one
 * reload with the time of another.
 */
#include "metrics/reload_metrics.h"

#include <chrono>

#include "prom/metric_sink.h"

namespace metrics {

namespace {

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

ReloadMetrics::ReloadMetrics() : lastSuccess_(nowSeconds()) {}

void ReloadMetrics::Record(bool succeeded) {
  const double now = nowSeconds();
  std::lock_guard lock(mu_);
  lastSucceeded_ = succeeded;
  // A refusal leaves the time alone: a success at 100 followed by a refusal at 160 exports 0 and
  // 100.
  if (succeeded) lastSuccess_ = now;
}

void ReloadMetrics::Collect(prom::MetricSink& sink) {
  std::lock_guard lock(mu_);
  sink.Value(sink.Family("pellor_config_last_reload_successful",
                         "1 when the last attempt to reload the probe configuration succeeded, 0 when it was refused",
                         prom::MetricType::Gauge, ""),
             "", lastSucceeded_ ? 1 : 0);
  sink.Value(sink.Family("pellor_config_last_reload_success_timestamp_seconds",
                         "Unix time at which the probe configuration in force was loaded, at the start or by the "
                         "last successful reload",
                         prom::MetricType::Gauge, ""),
             "", lastSuccess_);
}

}  // namespace metrics
