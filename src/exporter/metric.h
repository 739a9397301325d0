#pragma once
// A source of metrics for the process-wide Registry: the metrics layer's
// one-method collector interface, under the name the exporter gives it.

#include "prom/collector.h"

namespace exporter {

using Metric = prom::Collector;

}  // namespace exporter
