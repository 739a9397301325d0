#pragma once
// Which metric and label names the exposition accepts.

#include <string_view>

namespace prom {

// [a-zA-Z_:][a-zA-Z0-9_:]*
bool ValidMetricName(std::string_view name);

// [a-zA-Z_][a-zA-Z0-9_]*, not beginning with "__" (reserved for Prometheus).
bool ValidLabelName(std::string_view name);

}  // namespace prom
