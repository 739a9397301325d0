#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prom/collector.h"

namespace prom {

// Classic histograms with one variable label. Thread-safe. Bounds are
// inclusive upper bounds ("le"); the +Inf bucket is implicit.
class HistogramVec : public Collector {
 public:
  HistogramVec(std::string name, std::string help, std::string labelName, std::vector<double> bounds);

  // False when the label value is not valid UTF-8; nothing changes then.
  bool Observe(std::string_view labelValue, double v);

  struct Snapshot {
    uint64_t count = 0;
    double sum = 0;
    std::vector<uint64_t> cumulative;  // one per explicit bound
  };
  // The current state, if the series exists (for tests and diagnostics).
  std::optional<Snapshot> Get(std::string_view labelValue) const;

  // Removes the series of `labelValue`; false when there was none.
  bool Delete(std::string_view labelValue);

  void Collect(MetricSink& sink) override;

 private:
  struct Series {
    uint64_t count = 0;
    double sum = 0;
    std::vector<uint64_t> perBucket;  // not cumulative: one slot per bound
  };

  const std::string name_, help_, labelName_;
  const std::vector<double> bounds_;
  mutable std::mutex mu_;
  std::map<std::string, Series, std::less<>> series_;
};

}  // namespace prom
