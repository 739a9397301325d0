#include "prom/gather_result.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "prom/float_format.h"
#include "prom/name_rules.h"
#include "utils/utf8.h"

namespace prom {

namespace {

constexpr uint32_t kUndecided = UINT32_MAX;
constexpr uint32_t kNone = UINT32_MAX - 1;
// Refusals of a whole run, stored in place of a family index.
constexpr uint32_t kBadName = UINT32_MAX - 2;
constexpr uint32_t kBadLabelName = UINT32_MAX - 3;
constexpr uint32_t kWrongHelp = UINT32_MAX - 4;
constexpr uint32_t kWrongType = UINT32_MAX - 5;
constexpr uint32_t kRepeatedLabelName = UINT32_MAX - 6;
constexpr uint32_t kFirstRefusal = kRepeatedLabelName;

bool kindFits(MetricType type, bool histogram) {
  switch (type) {
    case MetricType::Histogram: return histogram;
    case MetricType::Summary: return false;  // the sink has no way to carry quantiles
    default: return !histogram;
  }
}

// The first label name of a run that the exposition can't carry, if any.
std::optional<std::string_view> badLabelName(const MetricSink& sink, const MetricSink::Run& run) {
  for (uint32_t i = 0; i < run.labelCount; ++i) {
    const std::string_view name = sink.LabelName(run, i);
    if (!ValidLabelName(name) || (run.type == MetricType::Histogram && name == "le")) return name;
  }
  return std::nullopt;
}

// A label name that a run declares twice, if any. Runs have a handful of
// labels: comparing each pair is cheapest.
std::optional<std::string_view> repeatedLabelName(const MetricSink& sink, const MetricSink::Run& run) {
  for (uint32_t i = 1; i < run.labelCount; ++i)
    for (uint32_t j = 0; j < i; ++j)
      if (sink.LabelName(run, i) == sink.LabelName(run, j)) return sink.LabelName(run, i);
  return std::nullopt;
}

// Orders the series of a family by their label values, label by label,
// then by label names; 0 when they carry the same labels.
int compareLabels(const MetricSink& sink, const MetricSink::Series& a, const MetricSink::Series& b) {
  const auto& runA = sink.Runs()[a.run];
  const auto& runB = sink.Runs()[b.run];
  const uint32_t common = std::min(runA.labelCount, runB.labelCount);
  for (uint32_t i = 0; i < common; ++i)
    if (const int c = sink.LabelValue(a, i).compare(sink.LabelValue(b, i)); c != 0) return c;
  if (runA.labelCount != runB.labelCount) return runA.labelCount < runB.labelCount ? -1 : 1;
  for (uint32_t i = 0; i < common; ++i)
    if (const int c = sink.LabelName(runA, i).compare(sink.LabelName(runB, i)); c != 0) return c;
  return 0;
}

}  // namespace

std::string GatherResult::describe(uint32_t index) const {
  const auto& s = sink_.AllSeries()[index];
  const auto& run = sink_.Runs()[s.run];
  std::string out(sink_.Bytes(run.name, run.nameLen));
  for (uint32_t i = 0; i < run.labelCount; ++i) {
    out += i == 0 ? '{' : ',';
    out += sink_.LabelName(run, i);
    out += "=\"";
    AppendEscapedLabelValue(out, sink_.LabelValue(s, i));
    out += '"';
  }
  if (run.labelCount > 0) out += '}';
  return out;
}

bool GatherResult::validMoreLabelValues(const MetricSink::Series& s, const MetricSink::Run& run) const {
  for (uint32_t i = 1; i < run.labelCount; ++i)
    if (!utils::ValidUtf8(sink_.LabelValue(s, i))) return false;
  return true;
}

void GatherResult::fail(uint32_t series, std::string message) { failures_.emplace_back(series, std::move(message)); }

void GatherResult::failBadValue(uint32_t series) {
  const auto& run = sink_.Runs()[sink_.AllSeries()[series].run];
  fail(series, fmt::format("collected metric {} has a label value that is not valid UTF-8",
                           sink_.Bytes(run.name, run.nameLen)));
}

void GatherResult::Finish() {
  const auto& runs = sink_.Runs();
  const auto& all = sink_.AllSeries();
  drafts_.clear();
  failures_.clear();
  runFamily_.assign(runs.size(), kUndecided);
  familyOf_.assign(all.size(), kNone);

  // Families are made by the first series that arrives under a name; later
  // series must agree with its help and type. Runs are judged once, the
  // first time one of their series arrives.
  std::unordered_map<std::string_view, uint32_t> byName;
  for (uint32_t i = 0; i < all.size(); ++i) {
    const auto& s = all[i];
    const auto& run = runs[s.run];
    const std::string_view name = sink_.Bytes(run.name, run.nameLen);
    const std::string_view help = sink_.Bytes(run.help, run.helpLen);
    uint32_t& decision = runFamily_[s.run];
    if (decision == kUndecided) {
      if (!ValidMetricName(name)) {
        decision = kBadName;
      } else if (badLabelName(sink_, run)) {
        decision = kBadLabelName;
      } else if (repeatedLabelName(sink_, run)) {
        decision = kRepeatedLabelName;
      } else if (auto it = byName.find(name); it == byName.end()) {
        decision = static_cast<uint32_t>(drafts_.size());
        byName.emplace(name, decision);
        drafts_.push_back(Draft{name, help, run.type});
      } else if (drafts_[it->second].help != help) {
        decision = kWrongHelp;
      } else if (drafts_[it->second].type != run.type) {
        decision = kWrongType;
      } else {
        decision = it->second;
      }
      // Judged per run, not per series: the one-label path pays nothing.
      if (decision < kFirstRefusal && run.labelCount > 1) drafts_[decision].manyLabels = true;
    }
    if (decision >= kFirstRefusal) {
      switch (decision) {
        case kBadName: fail(i, fmt::format("collected metric name \"{}\" is not a valid metric name", name)); break;
        case kBadLabelName:
          fail(i, fmt::format("collected metric {} has an invalid or reserved label name \"{}\"", name,
                              *badLabelName(sink_, run)));
          break;
        case kRepeatedLabelName:
          fail(i, fmt::format("collected metric {} has the label name \"{}\" twice", name,
                              *repeatedLabelName(sink_, run)));
          break;
        case kWrongHelp: {
          std::string msg = fmt::format("collected metric {} has help \"", describe(i));
          AppendEscapedHelp(msg, help);
          msg += "\" but its family has help \"";
          AppendEscapedHelp(msg, drafts_[byName[name]].help);
          msg += '"';
          fail(i, std::move(msg));
          break;
        }
        default:
          fail(i, fmt::format("collected metric {} is a {} but its family is a {}", describe(i), TypeName(run.type),
                              TypeName(drafts_[byName[name]].type)));
      }
      continue;
    }
    if (!kindFits(run.type, s.histogram)) {
      fail(i, fmt::format("collected metric {} does not carry the values of a {}", describe(i), TypeName(run.type)));
      continue;
    }
    // The values of further labels are checked with their family's order.
    if (!utils::ValidUtf8(sink_.Bytes(s.labelValue, s.labelValueLen))) {
      failBadValue(i);
      continue;
    }
    familyOf_[i] = decision;
  }

  // Lay the families' series out back to back, then order each slice.
  for (uint32_t f : familyOf_)
    if (f != kNone) ++drafts_[f].end;
  uint32_t next = 0;
  for (auto& d : drafts_) {
    d.begin = next;
    next += d.end;
    d.end = d.begin;
  }
  order_.resize(next);
  for (uint32_t i = 0; i < familyOf_.size(); ++i)
    if (familyOf_[i] != kNone) order_[drafts_[familyOf_[i]].end++] = i;
  for (uint32_t f = 0; f < drafts_.size(); ++f) sortAndDeduplicate(f);

  families_.clear();
  for (const auto& d : drafts_) {
    if (d.begin == d.end) continue;
    families_.push_back(
        Family{d.name, d.help, d.type, std::span<const uint32_t>(order_).subspan(d.begin, d.end - d.begin)});
  }
  std::sort(families_.begin(), families_.end(), [](const Family& a, const Family& b) { return a.name < b.name; });

  // Problems are told in the order their series arrived.
  std::stable_sort(failures_.begin(), failures_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  errors_.clear();
  for (auto& [index, message] : failures_) errors_.push_back(std::move(message));
}

void GatherResult::sortAndDeduplicate(uint32_t family) {
  Draft& d = drafts_[family];
  const auto& all = sink_.AllSeries();
  const auto& runs = sink_.Runs();
  auto key = [&](uint32_t i) {
    const auto& s = all[i];
    const auto& run = runs[s.run];
    return std::pair(sink_.Bytes(s.labelValue, s.labelValueLen), sink_.Bytes(run.labelName, run.labelNameLen));
  };
  // Ties keep arrival order, so of two equal series the later one is refused.
  auto less = [&](uint32_t a, uint32_t b) {
    const auto ka = key(a), kb = key(b);
    return ka != kb ? ka < kb : a < b;
  };
  // Families with several labels take the general comparison; the rest keep
  // the one-label key above.
  auto lessMany = [&](uint32_t a, uint32_t b) {
    const int c = compareLabels(sink_, all[a], all[b]);
    return c != 0 ? c < 0 : a < b;
  };
  auto first = order_.begin() + d.begin, last = order_.begin() + d.end;
  if (d.manyLabels) {
    last = std::remove_if(first, last, [&](uint32_t i) {
      const auto& s = all[i];
      const auto& run = runs[s.run];
      if (run.labelCount > 1 && s.moreValues == 0) {
        fail(i, fmt::format("collected metric {} has one label value for {} label names",
                            sink_.Bytes(run.name, run.nameLen), run.labelCount));
        return true;
      }
      if (validMoreLabelValues(s, run)) return false;
      failBadValue(i);
      return true;
    });
  }
  // Sorts (vectors hand their series over already in order: usually nothing
  // to do), then refuses each series equal to the one before it.
  auto sortAndDrop = [&](auto lessThan, auto same) {
    if (!std::is_sorted(first, last, lessThan)) std::sort(first, last, lessThan);
    auto out = first;
    for (auto it = first; it != last; ++it) {
      if (out != first && same(*(out - 1), *it)) {
        fail(*it, fmt::format("collected metric {} was collected before with the same name and label values",
                              describe(*it)));
        continue;
      }
      *out++ = *it;
    }
    return out;
  };
  const auto out =
      d.manyLabels
          ? sortAndDrop(lessMany, [&](uint32_t a, uint32_t b) { return compareLabels(sink_, all[a], all[b]) == 0; })
          : sortAndDrop(less, [&](uint32_t a, uint32_t b) { return key(a) == key(b); });
  d.end = static_cast<uint32_t>(out - order_.begin());
}

void GatherResult::Clear() {
  sink_.Clear();
  families_.clear();
  errors_.clear();
}

std::string GatherResult::ErrorText() const {
  if (errors_.empty()) return {};
  if (errors_.size() == 1) return errors_.front();
  std::string text = fmt::format("{} error(s) occurred:", errors_.size());
  for (const auto& e : errors_) {
    text += "\n* ";
    text += e;
  }
  return text;
}

}  // namespace prom
