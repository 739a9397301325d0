/*
 * Turns a list of probe points into one SVG string. A first pass over the points finds the scale,
 * and a second writes one rect per point, left to right in the order given. An empty list still
 * gives a valid, empty chart.
 */
#include "server/pages/status_chart.h"

#include <fmt/format.h>

#include <algorithm>

#include "server/pages/status_format.h"

namespace server::pages {

namespace {

constexpr double kWidth = 200;
constexpr double kHeight = 40;
constexpr double kGap = 1;
// The chart's scale never goes below this, so a row of fast deliveries
// does not look slow.
constexpr double kMinScaleSeconds = 0.1;

using metrics::history::Outcome;

// With no default label, compilers that check switches can point out a new enumerator; the final
// return covers a value outside the enum.
const char* colourOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::Delivered: return "#2e9d4f";
    case Outcome::Late: return "#d9822b";
    case Outcome::FailedSend: return "#c23030";
    case Outcome::Running: return "#8a8f99";
  }
  return "#8a8f99";
}

std::string titleOf(const metrics::history::ChartPoint& p) {
  switch (p.outcome) {
    case Outcome::Delivered: return "delivered in " + FormatSeconds(p.deliverySeconds.value_or(0));
    case Outcome::Late: return "late";
    case Outcome::FailedSend: return "failed send";
    case Outcome::Running: return "running";
  }
  return "";
}

}  // namespace

std::string DeliveryChart(const std::vector<metrics::history::ChartPoint>& points) {
  double scale = kMinScaleSeconds;
  for (const auto& p : points) scale = std::max(scale, p.deliverySeconds.value_or(0));
  std::string svg = fmt::format(
      "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "role=\"img\" aria-label=\"delivery times of the recent probes, longest {2}\">",
      kWidth, kHeight, FormatSeconds(scale));
  const double slot = points.empty() ? kWidth : kWidth / static_cast<double>(points.size());
  // 50 points give slots of 4 and bars 3 wide; the floor of 1 keeps bars visible once slots get
  // narrower than that.
  const double bar = std::max(1.0, slot - kGap);
  for (size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    double height = kHeight;
    // With a scale of 0.5 s, a 0.25 s delivery is 20 high and starts at y 20, because SVG's y axis
    // runs downwards.
    if (p.outcome == Outcome::Delivered) height = std::max(1.0, kHeight * p.deliverySeconds.value_or(0) / scale);
    svg += fmt::format(
        "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\"><title>{}</title></rect>",
        static_cast<double>(i) * slot, kHeight - height, bar, height, colourOf(p.outcome), titleOf(p));
  }
  svg += "</svg>";
  return svg;
}

}  // namespace server::pages
