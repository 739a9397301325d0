#include "prom/text_encoder.h"

#include <cmath>

#include "prom/float_format.h"

namespace prom {

namespace {

// name + suffix, then the series' label (and an extra "le" one), then a blank.
void appendSeriesStart(std::string& out, std::string_view name, std::string_view suffix,
                       std::string_view labelName, std::string_view labelValue, const double* le) {
  out += name;
  out += suffix;
  if (labelName.empty() && le == nullptr) {
    out += ' ';
    return;
  }
  out += '{';
  if (!labelName.empty()) {
    out += labelName;
    out += "=\"";
    AppendEscapedLabelValue(out, labelValue);
    out += '"';
    if (le != nullptr) out += ',';
  }
  if (le != nullptr) {
    out += "le=\"";
    AppendFloat(out, *le);
    out += '"';
  }
  out += "} ";
}

}  // namespace

void EncodeText(const GatherResult& result, std::string& out) {
  const MetricSink& sink = result.Sink();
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
      const std::string_view labelName = sink.Bytes(run.labelName, run.labelNameLen);
      const std::string_view labelValue = sink.Bytes(s.labelValue, s.labelValueLen);
      if (family.type != MetricType::Histogram) {
        appendSeriesStart(out, family.name, "", labelName, labelValue, nullptr);
        AppendFloat(out, s.value);
        out += '\n';
        continue;
      }
      const auto bounds = sink.Bounds(run);
      const auto counts = sink.Counts(s);
      bool infSeen = false;
      for (size_t i = 0; i < bounds.size(); ++i) {
        appendSeriesStart(out, family.name, "_bucket", labelName, labelValue, &bounds[i]);
        AppendUint(out, counts[i]);
        out += '\n';
        infSeen = infSeen || (std::isinf(bounds[i]) && bounds[i] > 0);
      }
      if (!infSeen) {
        const double inf = INFINITY;
        appendSeriesStart(out, family.name, "_bucket", labelName, labelValue, &inf);
        AppendUint(out, s.count);
        out += '\n';
      }
      appendSeriesStart(out, family.name, "_sum", labelName, labelValue, nullptr);
      AppendFloat(out, s.value);
      out += '\n';
      appendSeriesStart(out, family.name, "_count", labelName, labelValue, nullptr);
      AppendUint(out, s.count);
      out += '\n';
    }
  }
}

}  // namespace prom
