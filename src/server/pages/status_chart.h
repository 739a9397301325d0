#pragma once
// The small chart of a server's recent probes on the overview: inline SVG,
// one bar per kept probe, oldest on the left, so it needs no script and no
// other resource. Pure.

#include <string>
#include <vector>

#include "metrics/history/probe_history.h"

namespace server::pages {

// A delivered probe's bar is as tall as its delivery time against the
// longest of the chart; a late one, a failed send and a probe under way
// fill the height in a colour of their own. Each bar's <title> says what it
// stands for (a browser shows it on hover).
std::string DeliveryChart(const std::vector<metrics::history::ChartPoint>& points);

}  // namespace server::pages
