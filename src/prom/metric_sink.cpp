/*
 * Keeps a gather as records that point into shared arrays by offset rather than by pointer, so a
 * record stays right when an array grows and moves. Family() appends a Run and returns its index,
 * which Value() and Histogram() store in the Series they append. A run must therefore be opened
 * before its series, and an id from before Clear() no longer names its run.
 */
#include "prom/metric_sink.h"

namespace prom {

uint32_t MetricSink::addBytes(std::string_view s) {
  // Taken before the insert: the old size is where the new bytes start.
  const auto offset = static_cast<uint32_t>(bytes_.size());
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  return offset;
}

MetricSink::Text MetricSink::addText(std::string_view s) { return Text{addBytes(s), static_cast<uint32_t>(s.size())}; }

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
  run.labelCount = labelName.empty() ? 0 : 1;
  bounds_.insert(bounds_.end(), bounds.begin(), bounds.end());
  runs_.push_back(run);
  return FamilyId{static_cast<uint32_t>(runs_.size() - 1)};
}

MetricSink::FamilyId MetricSink::Family(std::string_view name, std::string_view help, MetricType type,
                                        std::span<const std::string_view> labelNames, std::span<const double> bounds) {
  // One label (or none) is the ordinary run.
  if (labelNames.size() <= 1)
    return Family(name, help, type, labelNames.empty() ? std::string_view() : labelNames[0], bounds);
  const FamilyId id = Family(name, help, type, labelNames[0], bounds);
  // This reference holds through the loop below because addText() and more_ grow other vectors,
  // not runs_.
  Run& run = runs_[id.index];
  run.labelCount = static_cast<uint32_t>(labelNames.size());
  run.moreNames = static_cast<uint32_t>(more_.size());
  for (size_t i = 1; i < labelNames.size(); ++i) more_.push_back(addText(labelNames[i]));
  return id;
}

void MetricSink::Value(FamilyId family, std::string_view labelValue, double value) {
  Series s{};
  s.run = family.index;
  s.labelValue = addBytes(labelValue);
  s.labelValueLen = static_cast<uint32_t>(labelValue.size());
  s.value = value;
  series_.push_back(s);
}

void MetricSink::Value(FamilyId family, std::span<const std::string_view> labelValues, double value) {
  const uint32_t want = runs_[family.index].labelCount;
  auto nth = [&](uint32_t i) { return i < labelValues.size() ? labelValues[i] : std::string_view(); };
  Value(family, nth(0), value);
  if (want <= 1) return;
  Series& s = series_.back();
  // One more than the index, so that 0 can mean no further values. With 5 entries in more_ this
  // stores 6, and LabelValue() finds value 1 at 6 + 1 - 2 = 5.
  s.moreValues = static_cast<uint32_t>(more_.size()) + 1;
  for (uint32_t i = 1; i < want; ++i) more_.push_back(addText(nth(i)));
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
  // A missing bucket gets the total count, as if all observations were at or below its bound: with
  // three bounds, counts {2, 5} and a total of 9, it stores 2, 5, 9.
  for (size_t i = 0; i < want; ++i) counts_.push_back(i < cumulative.size() ? cumulative[i] : count);
  series_.push_back(s);
}

void MetricSink::Clear() {
  bytes_.clear();
  bounds_.clear();
  counts_.clear();
  runs_.clear();
  series_.clear();
  more_.clear();
}

}  // namespace prom
