#pragma once

#include <vector>

#include "prom/collector.h"
#include "prom/gather_result.h"
#include "utils/error.h"

namespace prom {

// A private set of collectors that gathers them all. Register before the
// first gather; Gather is safe to call from several threads at once.
class Registry {
 public:
  // Never refuses: collectors declare nothing up front, so there is nothing
  // to check until they are gathered. The collector must outlive the registry.
  utils::Error Register(Collector& collector);

  // Collects every collector, then checks and orders what came back:
  // families sorted by name, series by label value. See GatherResult::Errors.
  GatherResult Gather() const;
  // The same into an existing result, reusing its buffers.
  void Gather(GatherResult& into) const;

 private:
  std::vector<Collector*> collectors_;
};

}  // namespace prom
