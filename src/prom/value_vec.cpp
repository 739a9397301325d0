#include "prom/value_vec.h"

#include "prom/metric_sink.h"
#include "utils/utf8.h"

namespace prom {

ValueVec::ValueVec(std::string name, std::string help, std::string labelName, MetricType type)
    : name_(std::move(name)), help_(std::move(help)), labelName_(std::move(labelName)), type_(type) {}

bool ValueVec::Update(std::string_view labelValue, const std::function<double(double)>& update) {
  if (!utils::ValidUtf8(labelValue)) return false;
  std::lock_guard lock(mu_);
  auto it = values_.find(labelValue);
  if (it == values_.end()) it = values_.emplace(std::string(labelValue), 0.0).first;
  it->second = update(it->second);
  return true;
}

std::optional<double> ValueVec::Value(std::string_view labelValue) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(labelValue);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool ValueVec::Delete(std::string_view labelValue) {
  std::lock_guard lock(mu_);
  auto it = values_.find(labelValue);
  if (it == values_.end()) return false;
  values_.erase(it);
  return true;
}

void ValueVec::Collect(MetricSink& sink) const {
  std::lock_guard lock(mu_);
  if (values_.empty()) return;
  const auto family = sink.Family(name_, help_, type_, labelName_);
  for (const auto& [label, value] : values_) sink.Value(family, label, value);
}

}  // namespace prom
