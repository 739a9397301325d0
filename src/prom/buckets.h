#pragma once

#include <vector>

namespace prom {

// `count` bounds: start, start*factor, start*factor^2, ... (each the
// previous one multiplied, so the doubles match a running product).
std::vector<double> ExponentialBuckets(double start, double factor, int count);

// `count` bounds: start, start+width, ... (each the previous one plus width).
std::vector<double> LinearBuckets(double start, double width, int count);

}  // namespace prom
