/*
 * Adds to a stored value by handing ValueVec::Update a function from old value to new; negative
 * amounts never reach it.
 */
#include "prom/counter_vec.h"

namespace prom {

CounterVec::CounterVec(std::string name, std::string help, std::string labelName)
    : vec_(std::move(name), std::move(help), std::move(labelName), MetricType::Counter) {}

bool CounterVec::Add(std::string_view labelValue, double v) {
  if (v < 0) return false;
  return vec_.Update(labelValue, [v](double old) { return old + v; });
}

}  // namespace prom
