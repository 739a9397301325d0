#pragma once

#include <string>

#include "prom/body_pieces.h"
#include "prom/gather_result.h"

namespace prom {

// The Prometheus text format (version 0.0.4): HELP and TYPE lines, then the
// series; histograms as _bucket (with "le", +Inf last), _sum and _count.
// Appended to `out`; with `pieces`, `out` is handed over to it as it fills
// (see HandOver) and left empty.
void EncodeText(const GatherResult& result, std::string& out, PieceSink* pieces = nullptr);

}  // namespace prom
