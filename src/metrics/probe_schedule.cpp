/*
 * Picks a prober's first delay: spreading 4 probers over 60 s gives 15, 30, 45 and 60 s.
 */
#include "metrics/probe_schedule.h"

#include "utils/tick_schedule.h"

namespace metrics {

std::chrono::steady_clock::duration FirstProbeAfter(const Config& cfg, size_t index, size_t count) {
  if (!cfg.SpreadProbes) return cfg.Interval;
  return utils::StaggeredFirstTick(cfg.Interval, index, count);
}

}  // namespace metrics
