#pragma once
// What one gather produced: the collected series in their sink, the checked
// families in exposition order, and the problems found. Not thread-safe:
// one gather (and its encoding) owns one result; reuse keeps the buffers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prom/metric_sink.h"
#include "prom/metric_type.h"

namespace prom {

class GatherResult {
 public:
  // One family: its series are indices into Sink().AllSeries(), sorted by
  // label values (the first label's, then the next one's, ...).
  struct Family {
    std::string_view name, help;
    MetricType type;
    std::span<const uint32_t> series;
  };

  MetricSink& Sink() { return sink_; }
  const MetricSink& Sink() const { return sink_; }
  const std::vector<Family>& Families() const { return families_; }
  const std::vector<std::string>& Errors() const { return errors_; }

  // The errors as one text: the only one alone, several as
  // "N error(s) occurred:" followed by "\n* " and each. Empty without errors.
  std::string ErrorText() const;

  // Sorts and checks what the sink holds (called by Registry::Gather).
  void Finish();
  // Empties the result but keeps its buffers for the next gather.
  void Clear();

 private:
  void fail(uint32_t series, std::string message);
  void failBadValue(uint32_t series);
  // Whether the values of labels after the first are valid UTF-8.
  bool validMoreLabelValues(const MetricSink::Series& series, const MetricSink::Run& run) const;
  std::string describe(uint32_t series) const;
  void sortAndDeduplicate(uint32_t family);

  MetricSink sink_;
  std::vector<Family> families_;
  std::vector<std::string> errors_;

  // Scratch kept between gathers so a repeated gather allocates nothing.
  struct Draft {
    std::string_view name, help;
    MetricType type;
    uint32_t begin = 0, end = 0;  // its slice of order_
    bool manyLabels = false;      // a series with more than one label is in it
  };
  std::vector<Draft> drafts_;                               // families in order of first appearance
  std::vector<uint32_t> runFamily_;                         // per run: draft index, or a refusal code
  std::vector<uint32_t> familyOf_;                          // per series: draft index or none
  std::vector<uint32_t> order_;                             // the families' series, back to back
  std::vector<std::pair<uint32_t, std::string>> failures_;  // by series index
};

}  // namespace prom
