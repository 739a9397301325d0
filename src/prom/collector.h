#pragma once

namespace prom {

class MetricSink;

// Something that hands its current series over at every gather. Collect may
// be called from several threads at once (concurrent scrapes).
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Collect(MetricSink& sink) = 0;
};

}  // namespace prom
