/*
 * Holds plain pointers to its collectors and, per gather, clears the result, lets them fill its
 * sink in registration order, then finishes it.
 */
#include "prom/registry.h"

namespace prom {

utils::Error Registry::Register(Collector& collector) {
  collectors_.push_back(&collector);
  return {};
}

void Registry::Gather(GatherResult& into) const {
  into.Clear();
  for (Collector* c : collectors_) c->Collect(into.Sink());
  into.Finish();
}

GatherResult Registry::Gather() const {
  GatherResult result;
  Gather(result);
  return result;
}

}  // namespace prom
