#pragma once

#include <algorithm>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "prom/collector.h"

namespace prom {

// Gauges with a fixed list of one or more label names, whose series can go
// again: one at a time, or all series that share a first label value at
// once (all series of one server, when the server comes first). Series are
// handed over sorted by their label values, label by label. Thread-safe.
class LabeledGaugeVec : public Collector {
 public:
  using Labels = std::span<const std::string_view>;

  LabeledGaugeVec(std::string name, std::string help, std::vector<std::string> labelNames);
  LabeledGaugeVec(const LabeledGaugeVec&) = delete;
  LabeledGaugeVec& operator=(const LabeledGaugeVec&) = delete;

  // Sets the series of these label values (one per label name, in their
  // order), creating it. False, and nothing changed, when the number of
  // values is wrong or one is not valid UTF-8.
  bool Set(Labels values, double v);
  bool Set(std::initializer_list<std::string_view> values, double v) { return Set(Labels(values), v); }

  // Removes one series; false when there was none.
  bool Delete(Labels values);
  bool Delete(std::initializer_list<std::string_view> values) { return Delete(Labels(values)); }

  // Removes every series whose first label value is `first`; gives how
  // many there were.
  size_t DeleteSeriesOf(std::string_view first);

  // One series of ReplaceSeriesOf: the values of the labels after the first.
  struct Entry {
    std::vector<std::string_view> rest;
    double value = 0;
  };
  // Puts `entries` in place of every series whose first label value is
  // `first`, in one step: a scrape sees the old set or the new one, never a
  // mix. Of two entries with the same labels the later one counts. False,
  // and nothing changed, when an entry would be refused by Set.
  bool ReplaceSeriesOf(std::string_view first, std::span<const Entry> entries);

  // The current value, if the series exists (for tests and diagnostics).
  std::optional<double> Value(Labels values) const;
  std::optional<double> Value(std::initializer_list<std::string_view> values) const { return Value(Labels(values)); }
  // Every series of `first`, in order: all its label values and its value.
  std::vector<std::pair<std::vector<std::string>, double>> SeriesOf(std::string_view first) const;

  void Collect(MetricSink& sink) override;

 private:
  // Orders label-value lists (stored ones, or views of a caller's) the way
  // the gatherer orders series, so collected series need no sorting.
  struct ValuesLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](std::string_view x, std::string_view y) { return x < y; });
    }
  };
  using SeriesMap = std::map<std::vector<std::string>, double, ValuesLess>;

  bool acceptable(Labels values) const;
  SeriesMap::iterator firstOf(std::string_view first);

  const std::string name_, help_;
  const std::vector<std::string> labelNames_;
  const std::vector<std::string_view> nameViews_;  // of labelNames_, as the sink takes them
  mutable std::mutex mu_;
  SeriesMap series_;
  std::vector<std::string_view> scratch_;  // one series' values while collecting, under mu_
};

}  // namespace prom
