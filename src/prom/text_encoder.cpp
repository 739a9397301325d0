#include "prom/text_encoder.h"

#include <cmath>
#include <vector>

#include "prom/float_format.h"

namespace prom {

namespace {

// Scratch reused from one family to the next: a histogram series repeats
// its label on a dozen lines and a run's bounds on every series, so both
// are rendered once.
struct Scratch {
  std::string label;                // `name="escaped value",...` in declared order, or empty
  std::vector<std::string> bounds;  // `le="0.1"`, ... for the current run
  uint32_t boundsRun = UINT32_MAX;
};

// `,name="escaped value"` for each label after the first, of a series that
// has them (s.moreValues, which the gather has checked against its run). Out
// of line: inside the loop below it made the compiler inline less of the
// one-label path.
[[gnu::noinline]] void appendMoreLabels(std::string& out, const MetricSink& sink, const MetricSink::Run& run,
                                        const MetricSink::Series& s) {
  for (uint32_t i = 1; i < run.labelCount; ++i) {
    out += ',';
    out += sink.LabelName(run, i);
    out += "=\"";
    AppendEscapedLabelValue(out, sink.LabelValue(s, i));
    out += '"';
  }
}

// name + suffix, then the label set (the series' label and perhaps an "le"
// one), then the blank before the value.
void appendSeriesStart(std::string& out, std::string_view name, std::string_view suffix, std::string_view label,
                       std::string_view le) {
  out += name;
  out += suffix;
  if (label.empty() && le.empty()) {
    out += ' ';
    return;
  }
  out += '{';
  out += label;
  if (!label.empty() && !le.empty()) out += ',';
  out += le;
  out += "} ";
}

void renderBounds(Scratch& scratch, const MetricSink& sink, uint32_t runIndex) {
  if (scratch.boundsRun == runIndex) return;
  scratch.boundsRun = runIndex;
  scratch.bounds.clear();
  for (double bound : sink.Bounds(sink.Runs()[runIndex])) {
    std::string le = "le=\"";
    AppendFloat(le, bound);
    le += '"';
    scratch.bounds.push_back(std::move(le));
  }
}

void appendLine(std::string& out, std::string_view name, std::string_view suffix, std::string_view label,
                std::string_view le, uint64_t count) {
  appendSeriesStart(out, name, suffix, label, le);
  AppendUint(out, count);
  out += '\n';
}

}  // namespace

void EncodeText(const GatherResult& result, std::string& out, PieceSink* pieces) {
  const MetricSink& sink = result.Sink();
  Scratch scratch;
  for (const auto& family : result.Families()) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    AppendEscapedHelp(out, family.help);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += TypeName(family.type);
    out += '\n';
    for (uint32_t index : family.series) {
      const auto& s = sink.AllSeries()[index];
      const auto& run = sink.Runs()[s.run];
      scratch.label.clear();
      if (run.labelNameLen > 0) {
        scratch.label += sink.Bytes(run.labelName, run.labelNameLen);
        scratch.label += "=\"";
        AppendEscapedLabelValue(scratch.label, sink.Bytes(s.labelValue, s.labelValueLen));
        scratch.label += '"';
      }
      if (s.moreValues != 0) appendMoreLabels(scratch.label, sink, run, s);
      if (family.type != MetricType::Histogram) {
        appendSeriesStart(out, family.name, "", scratch.label, "");
        AppendFloat(out, s.value);
        out += '\n';
        HandOver(pieces, out);
        continue;
      }
      renderBounds(scratch, sink, s.run);
      const auto bounds = sink.Bounds(run);
      const auto counts = sink.Counts(s);
      for (size_t i = 0; i < bounds.size(); ++i)
        appendLine(out, family.name, "_bucket", scratch.label, scratch.bounds[i], counts[i]);
      if (bounds.empty() || !(std::isinf(bounds.back()) && bounds.back() > 0))
        appendLine(out, family.name, "_bucket", scratch.label, "le=\"+Inf\"", s.count);
      appendSeriesStart(out, family.name, "_sum", scratch.label, "");
      AppendFloat(out, s.value);
      out += '\n';
      appendLine(out, family.name, "_count", scratch.label, "", s.count);
      HandOver(pieces, out);
    }
  }
  HandOver(pieces, out, 1);
}

}  // namespace prom
