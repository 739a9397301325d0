#pragma once

#include <string>

#include "prom/gather_result.h"

namespace prom {

// The Prometheus text format (version 0.0.4): HELP and TYPE lines, then the
// series; histograms as _bucket (with "le", +Inf last), _sum and _count.
void EncodeText(const GatherResult& result, std::string& out);

}  // namespace prom
