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
  FamilyId Family(std::string_view name, std::string_view help, MetricType type,
                  std::string_view labelName, std::span<const double> bounds = {});

  // One counter, gauge or untyped series.
  void Value(FamilyId family, std::string_view labelValue, double value);

  // One histogram series: `cumulative` holds, for every explicit bound of
  // the run, the number of observations at or below it.
  void Histogram(FamilyId family, std::string_view labelValue, uint64_t count, double sum,
                 std::span<const uint64_t> cumulative);

  void Clear();

  // ---- read side, used by the gatherer and the encoders ----

  struct Run {
    uint32_t name, nameLen, help, helpLen, labelName, labelNameLen;  // offsets into Bytes()
    uint32_t bounds, boundCount;                                     // offsets into Bounds()
    MetricType type;
  };
  struct Series {
    uint32_t run;
    uint32_t labelValue, labelValueLen;  // offsets into Bytes()
    uint32_t counts;                     // offset into Counts() (histograms)
    double value;                        // value, or a histogram's sum
    uint64_t count;                      // a histogram's observation count
    bool histogram;                      // sent with Histogram(), not Value()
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

 private:
  uint32_t addBytes(std::string_view s);

  // A vector, not a string: moving it never moves its bytes (no small-string
  // buffer), so views taken by a GatherResult survive the result's move.
  std::vector<char> bytes_;
  std::vector<double> bounds_;
  std::vector<uint64_t> counts_;
  std::vector<Run> runs_;
  std::vector<Series> series_;
};

}  // namespace prom
