#pragma once
// pellor_build_info: one series of value 1 whose labels say what is running,
// as every Prometheus exporter has one. Part of the extended set.

#include <memory>
#include <string_view>

#include "prom/labeled_gauge_vec.h"

namespace metrics {

// The gauge with its one series: version `version`, the git revision and the
// compiler of the build.
std::unique_ptr<prom::LabeledGaugeVec> NewBuildInfo(std::string_view version);

}  // namespace metrics
