/*
 * Keeps one value per full list of label values in an ordered map, so that all series sharing a
 * first value lie next to each other. Writers check their input before taking the mutex, then
 * change the map under it. Group operations start at the lower bound of the first value and walk
 * until that value changes. Collect walks the same map in key order, under the same mutex.
 */
#include "prom/labeled_gauge_vec.h"

#include "prom/metric_sink.h"
#include "utils/utf8.h"

namespace prom {

// nameViews_ points into labelNames_, so labelNames_ has to be declared, and thus initialised,
// before it. scratch_ gets one slot per label name.
LabeledGaugeVec::LabeledGaugeVec(std::string name, std::string help, std::vector<std::string> labelNames)
    : name_(std::move(name)),
      help_(std::move(help)),
      labelNames_(std::move(labelNames)),
      nameViews_(labelNames_.begin(), labelNames_.end()),
      scratch_(labelNames_.size()) {}

bool LabeledGaugeVec::acceptable(Labels values) const {
  if (values.size() != labelNames_.size()) return false;
  for (std::string_view v : values)
    if (!utils::ValidUtf8(v)) return false;
  return true;
}

bool LabeledGaugeVec::Set(Labels values, double v) {
  if (!acceptable(values)) return false;
  std::lock_guard lock(mu_);
  // The transparent comparator looks up the caller's views directly; strings are built only for a
  // new series.
  auto it = series_.find(values);
  if (it == series_.end()) it = series_.emplace(std::vector<std::string>(values.begin(), values.end()), v).first;
  it->second = v;
  return true;
}

bool LabeledGaugeVec::Delete(Labels values) {
  std::lock_guard lock(mu_);
  auto it = series_.find(values);
  if (it == series_.end()) return false;
  series_.erase(it);
  return true;
}

// A one-value list sorts right before every longer list that begins with
// it, so the series of `first` start at its lower bound.
LabeledGaugeVec::SeriesMap::iterator LabeledGaugeVec::firstOf(std::string_view first) {
  return series_.lower_bound(Labels(&first, 1));
}

size_t LabeledGaugeVec::DeleteSeriesOf(std::string_view first) {
  // Without label names a stored key could only be empty, and front() below needs at least one
  // value.
  if (labelNames_.empty()) return 0;
  std::lock_guard lock(mu_);
  size_t removed = 0;
  // With keys (a,x), (a,y), (b,x) and first = a, this erases two and stops at (b,x). erase returns
  // the next iterator, so the walk stays valid.
  for (auto it = firstOf(first); it != series_.end() && it->first.front() == first; ++removed) it = series_.erase(it);
  return removed;
}

bool LabeledGaugeVec::ReplaceSeriesOf(std::string_view first, std::span<const Entry> entries) {
  if (labelNames_.empty()) return false;
  // Every entry's full list of values, checked before anything changes.
  std::vector<std::vector<std::string>> keys;
  keys.reserve(entries.size());
  std::vector<std::string_view> values;
  for (const Entry& e : entries) {
    values.assign(1, first);
    values.insert(values.end(), e.rest.begin(), e.rest.end());
    if (!acceptable(values)) return false;
    keys.emplace_back(values.begin(), values.end());
  }
  // Erasing and inserting under one lock keeps Collect from seeing the group half replaced. Empty
  // entries just remove the group.
  std::lock_guard lock(mu_);
  for (auto it = firstOf(first); it != series_.end() && it->first.front() == first;) it = series_.erase(it);
  for (size_t i = 0; i < entries.size(); ++i) series_.insert_or_assign(std::move(keys[i]), entries[i].value);
  return true;
}

std::optional<double> LabeledGaugeVec::Value(Labels values) const {
  std::lock_guard lock(mu_);
  auto it = series_.find(values);
  if (it == series_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::vector<std::string>, double>> LabeledGaugeVec::SeriesOf(std::string_view first) const {
  std::vector<std::pair<std::vector<std::string>, double>> out;
  if (labelNames_.empty()) return out;
  std::lock_guard lock(mu_);
  for (auto it = series_.lower_bound(Labels(&first, 1)); it != series_.end() && it->first.front() == first; ++it)
    out.emplace_back(it->first, it->second);
  return out;
}

void LabeledGaugeVec::Collect(MetricSink& sink) {
  std::lock_guard lock(mu_);
  if (series_.empty()) return;
  const auto family = sink.Family(name_, help_, MetricType::Gauge, nameViews_);
  for (const auto& [values, value] : series_) {
    // The views borrow the map's strings, which stay put while the lock is held.
    for (size_t i = 0; i < values.size(); ++i) scratch_[i] = values[i];
    sink.Value(family, scratch_, value);
  }
}

}  // namespace prom
