/*
 * Matches two server lists by looking up each new entry among the old ones and erasing it once
 * matched, so whatever is left at the end was removed. The results are indices into the two lists,
 * which hold only while those lists keep their order.
 */
#include "metrics/config_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace metrics {

namespace {

// Each entry's key: its name and how many entries of that name precede it.
std::map<std::pair<std::string, size_t>, size_t> keyed(const std::vector<ServerConfig>& servers) {
  std::map<std::string, size_t> seen;
  std::map<std::pair<std::string, size_t>, size_t> out;
  // The count is read before it is raised, so names a, b, a give (a,0)->0, (b,0)->1, (a,1)->2. No
  // key occurs twice, so emplace drops nothing.
  for (size_t i = 0; i < servers.size(); ++i) out.emplace(std::pair(servers[i].Name, seen[servers[i].Name]++), i);
  return out;
}

}  // namespace

size_t ConfigDiff::Count(Kind kind) const {
  return static_cast<size_t>(
      std::count_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.kind == kind; }));
}

ConfigDiff DiffConfigs(const Config& inForce, const Config& next) {
  ConfigDiff diff;
  auto old = keyed(inForce.Servers);
  std::map<std::string, size_t> seen;
  std::set<std::string> names;
  for (const ServerConfig& server : next.Servers) {
    names.insert(server.Name);
    ConfigDiff::Entry entry;
    // Must count as keyed() does. With two old "a" and one new, the first pair up and the second
    // is left as removed.
    const auto match = old.find(std::pair(server.Name, seen[server.Name]++));
    if (match != old.end()) {
      entry.old = match->second;
      entry.kind = inForce.Servers[match->second] == server ? ConfigDiff::Kind::Unchanged : ConfigDiff::Kind::Changed;
      old.erase(match);
    }
    diff.entries.push_back(entry);
  }
  for (const auto& [key, index] : old) diff.removed.push_back(index);
  // The map yields its leftovers by name, so sorting brings back configuration order.
  std::sort(diff.removed.begin(), diff.removed.end());
  std::set<std::string> gone;
  // A name the new list still has is not gone, even if one of its entries was removed. The insert
  // lets a name through once when several of its entries went.
  for (size_t index : diff.removed)
    if (const std::string& name = inForce.Servers[index].Name; !names.contains(name) && gone.insert(name).second)
      diff.goneNames.push_back(name);
  return diff;
}

std::optional<std::string> RestartOnlyChange(const Config& inForce, const Config& next) {
  if (inForce.ExtendedMetrics == next.ExtendedMetrics) return std::nullopt;
  return fmt::format("extended_metrics cannot change without a restart: it is {} in force and {} in the file",
                     inForce.ExtendedMetrics, next.ExtendedMetrics);
}

}  // namespace metrics
