#pragma once

namespace prom {
class MetricSink;
}

namespace exporter {

// A source of metrics: hands its current series to the sink at every
// scrape. Collect may run in several threads at once.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(prom::MetricSink& sink) = 0;
};

}  // namespace exporter
