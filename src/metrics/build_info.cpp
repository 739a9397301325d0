/*
 * Builds a gauge whose information sits in its labels, handing ownership to the caller.
 */
#include "metrics/build_info.h"

#include "utils/build_revision.h"

namespace metrics {

std::unique_ptr<prom::LabeledGaugeVec> NewBuildInfo(std::string_view version) {
  // Set below matches values to these label names by position, so both lists must keep the same
  // order.
  auto info = std::make_unique<prom::LabeledGaugeVec>(
      "pellor_build_info",
      "A metric with a constant '1' value labeled by version, revision and compiler from which pellor was built.",
      std::vector<std::string>{"version", "revision", "compiler"});
  (void)info->Set({version, utils::kBuildRevision, utils::kBuildCompiler}, 1);
  return info;
}

}  // namespace metrics
