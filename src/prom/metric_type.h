#pragma once

namespace prom {

// The kinds of metric family. The numbers are those of the protobuf
// exposition, so the encoder writes them as they stand.
enum class MetricType : int { Counter = 0, Gauge = 1, Summary = 2, Untyped = 3, Histogram = 4 };

// "counter", "gauge", ... as the text format's TYPE line writes them.
const char* TypeName(MetricType type);

}  // namespace prom
