/*
 * Maps a metric type to its lowercase word, with a value outside the enum falling back to
 * "untyped".
 */
#include "prom/metric_type.h"

namespace prom {

const char* TypeName(MetricType type) {
  switch (type) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Summary: return "summary";
    case MetricType::Histogram: return "histogram";
    case MetricType::Untyped: break;
  }
  return "untyped";
}

}  // namespace prom
