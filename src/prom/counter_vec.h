#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "prom/collector.h"
#include "prom/value_vec.h"

namespace prom {

// Counters with one variable label. Thread-safe. A series exists from its
// first update on until Delete removes it
// (a server no longer configured).
class CounterVec : public Collector {
 public:
  CounterVec(std::string name, std::string help, std::string labelName);

  // Adds v (0 creates the series). False, and nothing changed, when the
  // label value is not valid UTF-8 or v is negative: counters only grow.
  bool Add(std::string_view labelValue, double v);

  std::optional<double> Value(std::string_view labelValue) const { return vec_.Value(labelValue); }

  // Removes the series of `labelValue`; false when there was none.
  bool Delete(std::string_view labelValue) { return vec_.Delete(labelValue); }

  void Collect(MetricSink& sink) override { vec_.Collect(sink); }

 private:
  ValueVec vec_;
};

}  // namespace prom
