#pragma once

namespace prom {

class MetricSink;

// Something that hands its current series over at every gather: a metric
// vector, a set of them, or a whole list of sources. Collect may be called
// from several threads at once (concurrent scrapes).
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Collect(MetricSink& sink) = 0;
};

}  // namespace prom
