/*
 * Sets a gauge by handing ValueVec::Update a function that ignores the old value and returns the
 * new one.
 */
#include "prom/gauge_vec.h"

#include <chrono>

namespace prom {

GaugeVec::GaugeVec(std::string name, std::string help, std::string labelName)
    : vec_(std::move(name), std::move(help), std::move(labelName), MetricType::Gauge) {}

bool GaugeVec::Set(std::string_view labelValue, double v) {
  return vec_.Update(labelValue, [v](double) { return v; });
}

bool GaugeVec::SetToCurrentTime(std::string_view labelValue) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Dividing as double keeps the fraction of a second: 1500000000 ns gives 1.5.
  return Set(labelValue, static_cast<double>(ns) / 1e9);
}

}  // namespace prom
