#pragma once
// The shared body of GaugeVec and CounterVec: one double per label value.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "prom/metric_type.h"

namespace prom {

class MetricSink;

class ValueVec {
 public:
  ValueVec(std::string name, std::string help, std::string labelName, MetricType type);

  // Applies `update` to the series of `labelValue`, creating it at 0 first.
  // False, and nothing created, when the label value is not valid UTF-8.
  bool Update(std::string_view labelValue, const std::function<double(double)>& update);
  std::optional<double> Value(std::string_view labelValue) const;
  // Removes the series of `labelValue`; false when there was none.
  bool Delete(std::string_view labelValue);
  void Collect(MetricSink& sink) const;

 private:
  const std::string name_, help_, labelName_;
  const MetricType type_;
  mutable std::mutex mu_;
  std::map<std::string, double, std::less<>> values_;  // kept sorted: gathers sort nothing
};

}  // namespace prom
