#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "prom/collector.h"
#include "prom/value_vec.h"

namespace prom {

// Gauges with one variable label. Thread-safe. A series exists from its
// first update on until Delete removes it
// (a server no longer configured).
class GaugeVec : public Collector {
 public:
  GaugeVec(std::string name, std::string help, std::string labelName);

  // False when the label value is not valid UTF-8; nothing changes then.
  bool Set(std::string_view labelValue, double v);
  // Wall-clock nanoseconds since the Unix epoch, divided by 1e9.
  bool SetToCurrentTime(std::string_view labelValue);

  // The current value, if the series exists (for tests and diagnostics).
  std::optional<double> Value(std::string_view labelValue) const { return vec_.Value(labelValue); }

  // Removes the series of `labelValue`; false when there was none.
  bool Delete(std::string_view labelValue) { return vec_.Delete(labelValue); }

  void Collect(MetricSink& sink) override { vec_.Collect(sink); }

 private:
  ValueVec vec_;
};

}  // namespace prom
