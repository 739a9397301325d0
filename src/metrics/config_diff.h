#pragma once
// What a reload changes: the servers of the configuration in force matched
// by name with those of the new one. Pure; any thread.
//
// Names need not be unique, so an entry is known by its name and by how
// many entries of that name come before it: the second "a" of the old list
// meets the second "a" of the new one.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "metrics/config.h"

namespace metrics {

struct ConfigDiff {
  enum class Kind { Added, Changed, Unchanged };
  // One per server of the new configuration, in its order.
  struct Entry {
    Kind kind = Kind::Added;
    std::optional<size_t> old;  // its match in the configuration in force; none when added
  };
  std::vector<Entry> entries;
  // Entries of the configuration in force that the new one lacks, in their order.
  std::vector<size_t> removed;
  // Names that no entry of the new configuration has any more: their series go.
  std::vector<std::string> goneNames;

  size_t Count(Kind kind) const;
};

ConfigDiff DiffConfigs(const Config& inForce, const Config& next);

// Why `next` can't replace `inForce` without a restart, or nullopt. Only
// `extended_metrics` is such a key: it decides which families exist at all,
// and families that come and go under a running Prometheus would be worse
// than the restart that makes it plain.
std::optional<std::string> RestartOnlyChange(const Config& inForce, const Config& next);

}  // namespace metrics
