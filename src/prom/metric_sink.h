#pragma once
// Where collectors hand over their series during one gather.
//
// Everything a collector emits is copied into a few flat arrays (one for
// bytes, one for bucket bounds, one for bucket counts, one record per
// series), so a gather costs a handful of amortised growths, never one heap
// allocation per series. A sink is reusable: Clear() keeps the capacity.
// Not thread-safe: one gather owns one sink.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prom/metric_type.h"

namespace prom {

class MetricSink {
 public:
  // A run of series that share one description, as returned by Family().
  struct FamilyId {
    uint32_t index;
  };

  // Opens a run of series described by these fields. Several runs may share
  // a name (two collectors, or one collector sent twice): the gather merges
  // them into one family and checks that they agree. `labelName` is empty
  // for series without a label. `bounds` are a histogram's explicit upper
  // bounds (the +Inf bucket is implicit).
  FamilyId Family(std::string_view name, std::string_view help, MetricType type, std::string_view labelName,
                  std::span<const double> bounds = {});
  // The same with any number of labels, in the order they are written out.
  FamilyId Family(std::string_view name, std::string_view help, MetricType type,
                  std::span<const std::string_view> labelNames, std::span<const double> bounds = {});

  // One counter, gauge or untyped series (of a run with one label or none:
  // the gather refuses it in a run with more).
  void Value(FamilyId family, std::string_view labelValue, double value);
  // The same for a run of several labels: one value per label name of the
  // run, in their order (missing ones are empty, extra ones are dropped).
  void Value(FamilyId family, std::span<const std::string_view> labelValues, double value);

  // One histogram series: `cumulative` holds, for every explicit bound of
  // the run, the number of observations at or below it. One label or none,
  // as Value() with one label value.
  void Histogram(FamilyId family, std::string_view labelValue, uint64_t count, double sum,
                 std::span<const uint64_t> cumulative);

  void Clear();

  // ---- read side, used by the gatherer and the encoders ----

  struct Run {
    uint32_t name, nameLen, help, helpLen, labelName, labelNameLen;  // offsets into Bytes()
    uint32_t bounds, boundCount;                                     // offsets into Bounds()
    MetricType type;
    uint32_t labelCount;  // 0 or 1, or more with the names after the first in the side array
    uint32_t moreNames;   // where those are in the side array
  };
  struct Series {
    uint32_t run;
    uint32_t labelValue, labelValueLen;  // the first label's value: offsets into Bytes()
    uint32_t counts;                     // offset into Counts() (histograms)
    double value;                        // value, or a histogram's sum
    uint64_t count;                      // a histogram's observation count
    bool histogram;                      // sent with Histogram(), not Value()
    // Where the values after the first are in the side array, plus one; 0
    // for a series sent with one value.
    uint32_t moreValues;
  };

  const std::vector<Run>& Runs() const { return runs_; }
  const std::vector<Series>& AllSeries() const { return series_; }
  std::string_view Bytes(uint32_t offset, uint32_t length) const {
    return std::string_view(bytes_.data() + offset, length);
  }
  std::span<const double> Bounds(const Run& run) const {
    return std::span<const double>(bounds_).subspan(run.bounds, run.boundCount);
  }
  std::span<const uint64_t> Counts(const Series& series) const {
    return std::span<const uint64_t>(counts_).subspan(series.counts, runs_[series.run].boundCount);
  }
  // Label `i` (below run.labelCount) of a run, and its value in a series of
  // that run.
  std::string_view LabelName(const Run& run, uint32_t i) const {
    if (i == 0) return Bytes(run.labelName, run.labelNameLen);
    const Text& t = more_[run.moreNames + i - 1];
    return Bytes(t.offset, t.length);
  }
  std::string_view LabelValue(const Series& series, uint32_t i) const {
    if (i == 0) return Bytes(series.labelValue, series.labelValueLen);
    if (series.moreValues == 0) return {};
    const Text& t = more_[series.moreValues + i - 2];
    return Bytes(t.offset, t.length);
  }

 private:
  struct Text {
    uint32_t offset, length;  // into Bytes()
  };

  uint32_t addBytes(std::string_view s);
  Text addText(std::string_view s);

  // A vector, not a string: moving it never moves its bytes (no small-string
  // buffer), so views taken by a GatherResult survive the result's move.
  std::vector<char> bytes_;
  std::vector<double> bounds_;
  std::vector<uint64_t> counts_;
  std::vector<Run> runs_;
  std::vector<Series> series_;
  std::vector<Text> more_;  // labels after the first: names of runs, values of series
};

}  // namespace prom
