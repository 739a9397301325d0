#include "prom/histogram_vec.h"

#include <algorithm>
#include <cmath>

#include "prom/metric_sink.h"
#include "utils/utf8.h"

namespace prom {

namespace {

// Observe() binary-searches the bounds, so they must ascend without repeats;
// a trailing +Inf is the implicit bucket already.
std::vector<double> normalised(std::vector<double> bounds) {
  std::erase_if(bounds, [](double b) { return std::isnan(b); });
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  while (!bounds.empty() && std::isinf(bounds.back()) && bounds.back() > 0) bounds.pop_back();
  return bounds;
}

}  // namespace

HistogramVec::HistogramVec(std::string name, std::string help, std::string labelName, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      labelName_(std::move(labelName)),
      bounds_(normalised(std::move(bounds))) {}

bool HistogramVec::Observe(std::string_view labelValue, double v) {
  if (!utils::ValidUtf8(labelValue)) return false;
  // Bounds are inclusive: v lands in the first bucket whose bound is >= v.
  // Past the last bound, and NaN (which compares with nothing), it counts
  // only in the implicit +Inf bucket.
  const size_t bucket =
      std::isnan(v) ? bounds_.size()
                    : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  std::lock_guard lock(mu_);
  auto it = series_.find(labelValue);
  if (it == series_.end()) {
    it = series_.emplace(std::string(labelValue), Series{}).first;
    it->second.perBucket.assign(bounds_.size(), 0);
  }
  Series& s = it->second;
  ++s.count;
  s.sum += v;
  if (bucket < bounds_.size()) ++s.perBucket[bucket];
  return true;
}

std::optional<HistogramVec::Snapshot> HistogramVec::Get(std::string_view labelValue) const {
  std::lock_guard lock(mu_);
  auto it = series_.find(labelValue);
  if (it == series_.end()) return std::nullopt;
  Snapshot snap{it->second.count, it->second.sum, {}};
  uint64_t running = 0;
  for (uint64_t n : it->second.perBucket) snap.cumulative.push_back(running += n);
  return snap;
}

bool HistogramVec::Delete(std::string_view labelValue) {
  std::lock_guard lock(mu_);
  auto it = series_.find(labelValue);
  if (it == series_.end()) return false;
  series_.erase(it);
  return true;
}

void HistogramVec::Collect(MetricSink& sink) {
  std::lock_guard lock(mu_);
  if (series_.empty()) return;
  const auto family = sink.Family(name_, help_, MetricType::Histogram, labelName_, bounds_);
  std::vector<uint64_t> cumulative(bounds_.size());
  for (const auto& [label, s] : series_) {
    uint64_t running = 0;
    for (size_t i = 0; i < s.perBucket.size(); ++i) cumulative[i] = running += s.perBucket[i];
    sink.Histogram(family, label, s.count, s.sum, cumulative);
  }
}

}  // namespace prom
