#pragma once
// When each prober takes its first probe. Pure; any thread.

#include <chrono>
#include <cstddef>

#include "metrics/config.h"

namespace metrics {

// How long after probing starts the `index`th of `count` probers (in
// configuration order) takes its first probe; it then keeps that phase, one
// probe per interval. By default one whole interval for every prober, as a
// ticker started with the probing ticks. With `spread_probes`,
// interval × (index + 1) / count: every prober ticking at the same instant
// makes each round a burst of one probe per server, which at thousands of
// servers overruns the interval and piles the deliveries up together in
// shared "new" directories. The last one still comes one interval after the
// start; none later.
std::chrono::steady_clock::duration FirstProbeAfter(const Config& cfg, size_t index, size_t count);

}  // namespace metrics
