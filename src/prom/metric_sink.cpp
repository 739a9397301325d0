#include "prom/metric_sink.h"

namespace prom {

uint32_t MetricSink::addBytes(std::string_view s) {
  const auto offset = static_cast<uint32_t>(bytes_.size());
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  return offset;
}

MetricSink::FamilyId MetricSink::Family(std::string_view name, std::string_view help, MetricType type,
                                        std::string_view labelName, std::span<const double> bounds) {
  Run run{};
  run.name = addBytes(name);
  run.nameLen = static_cast<uint32_t>(name.size());
  run.help = addBytes(help);
  run.helpLen = static_cast<uint32_t>(help.size());
  run.labelName = addBytes(labelName);
  run.labelNameLen = static_cast<uint32_t>(labelName.size());
  run.bounds = static_cast<uint32_t>(bounds_.size());
  run.boundCount = static_cast<uint32_t>(bounds.size());
  run.type = type;
  bounds_.insert(bounds_.end(), bounds.begin(), bounds.end());
  runs_.push_back(run);
  return FamilyId{static_cast<uint32_t>(runs_.size() - 1)};
}

void MetricSink::Value(FamilyId family, std::string_view labelValue, double value) {
  Series s{};
  s.run = family.index;
  s.labelValue = addBytes(labelValue);
  s.labelValueLen = static_cast<uint32_t>(labelValue.size());
  s.value = value;
  series_.push_back(s);
}

void MetricSink::Histogram(FamilyId family, std::string_view labelValue, uint64_t count, double sum,
                           std::span<const uint64_t> cumulative) {
  Series s{};
  s.run = family.index;
  s.labelValue = addBytes(labelValue);
  s.labelValueLen = static_cast<uint32_t>(labelValue.size());
  s.value = sum;
  s.count = count;
  s.histogram = true;
  s.counts = static_cast<uint32_t>(counts_.size());
  // The read side expects one count per bound of the run: pad or cut.
  const size_t want = runs_[family.index].boundCount;
  for (size_t i = 0; i < want; ++i) counts_.push_back(i < cumulative.size() ? cumulative[i] : count);
  series_.push_back(s);
}

void MetricSink::Clear() {
  bytes_.clear();
  bounds_.clear();
  counts_.clear();
  runs_.clear();
  series_.clear();
}

}  // namespace prom
