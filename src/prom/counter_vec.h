#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "prom/collector.h"
#include "prom/value_vec.h"

namespace prom {

// Counters with one variable label. Thread-safe. A series exists from its
// first update on and is never removed.
class CounterVec : public Collector {
 public:
  CounterVec(std::string name, std::string help, std::string labelName);

  // Adds v (0 creates the series). False, and nothing changed, when the
  // label value is not valid UTF-8 or v is negative: counters only grow.
  bool Add(std::string_view labelValue, double v);

  std::optional<double> Value(std::string_view labelValue) const { return vec_.Value(labelValue); }

  void Collect(MetricSink& sink) override { vec_.Collect(sink); }

 private:
  ValueVec vec_;
};

}  // namespace prom
