#include "prom/buckets.h"

namespace prom {

// Both build each bound from the previous one rather than from a closed
// formula: the printed bounds (0.1, 0.6, 1.1, ...) depend on that rounding.

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> bounds;
  double value = start;
  for (int i = 0; i < count; ++i) {
    bounds.push_back(value);
    value *= factor;
  }
  return bounds;
}

std::vector<double> LinearBuckets(double start, double width, int count) {
  std::vector<double> bounds;
  double value = start;
  for (int i = 0; i < count; ++i) {
    bounds.push_back(value);
    value += width;
  }
  return bounds;
}

}  // namespace prom
