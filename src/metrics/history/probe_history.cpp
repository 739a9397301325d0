/*
 * Carries each probe from its server's list of running records into that server's ring, adding its
 * outcome to the server's figures on the way. Begin hands out an id by which Update, Complete and
 * Abandon find the record again, while FoundByMonitor goes by token. Configure has to name a
 * server first: for an unknown name the recording calls do nothing. Public methods lock mu_
 * themselves; find and summaryOf rely on the caller holding it.
 */
#include "metrics/history/probe_history.h"

#include <algorithm>
#include <set>

namespace metrics::history {

void ProbeHistory::Configure(size_t length, utils::Duration interval, const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  length_ = length;
  interval_ = interval;
  order_.clear();
  if (length == 0) {
    servers_.clear();
    return;
  }
  std::set<std::string, std::less<>> named;
  // Only the first mention sets the position: names a, b, a give the order a, b.
  for (const std::string& name : names)
    if (named.insert(name).second) order_.push_back(name);
  std::erase_if(servers_, [&](const auto& s) { return !named.contains(s.first); });
  for (const std::string& name : order_) {
    // An entry that already exists is left as it is, so its totals and running records survive a
    // reconfiguration.
    auto [it, added] = servers_.try_emplace(name);
    if (added) it->second.summary.name = name;
    it->second.ring.Resize(length);
  }
}

bool ProbeHistory::enabled() const {
  std::lock_guard lock(mu_);
  return length_ > 0;
}

size_t ProbeHistory::length() const {
  std::lock_guard lock(mu_);
  return length_;
}

utils::Duration ProbeHistory::interval() const {
  std::lock_guard lock(mu_);
  return interval_;
}

// The pointer holds only while mu_ stays locked, since Configure may erase the entry.
ProbeHistory::Entry* ProbeHistory::find(const std::string& server) {
  auto it = servers_.find(server);
  return it == servers_.end() ? nullptr : &it->second;
}

uint64_t ProbeHistory::Begin(const std::string& server, int64_t startMs, std::string token) {
  std::lock_guard lock(mu_);
  Entry* entry = find(server);
  if (!entry) return 0;
  ProbeRecord record;
  // The counter is shared by the servers and not reset by Configure, so an id from before a
  // reconfiguration cannot match a newer record.
  record.id = nextId_++;
  record.startMs = startMs;
  record.token = std::move(token);
  entry->running.push_back(std::move(record));
  return entry->running.back().id;
}

void ProbeHistory::Update(const std::string& server, uint64_t id, const Change& change) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  Entry* entry = find(server);
  if (!entry) return;
  auto it =
      std::find_if(entry->running.begin(), entry->running.end(), [id](const ProbeRecord& r) { return r.id == id; });
  // Either way `change` runs with mu_ held, so it must not call back into this object.
  if (it != entry->running.end())
    change(*it);
  else
    entry->ring.Update(id, change);
}

void ProbeHistory::Complete(const std::string& server, uint64_t id, const Change& change) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  Entry* entry = find(server);
  if (!entry) return;
  auto it =
      std::find_if(entry->running.begin(), entry->running.end(), [id](const ProbeRecord& r) { return r.id == id; });
  // A record that was abandoned or already completed is no longer running, so a second call cannot
  // count it twice.
  if (it == entry->running.end()) return;
  ProbeRecord record = std::move(*it);
  entry->running.erase(it);
  change(record);
  ServerSummary& s = entry->summary;
  s.last = record.outcome;
  // Without a send time the previous figure stays.
  if (record.sendSeconds) s.lastSendSeconds = record.sendSeconds;
  switch (record.outcome) {
    case Outcome::Delivered:
      s.lastDeliverySeconds = record.deliverySeconds;
      // The maximum keeps the time from going back: with 2000 held, a message found at 1500 leaves
      // 2000.
      if (record.found) s.lastDeliveryMs = std::max(s.lastDeliveryMs.value_or(0), record.found->atMs);
      break;
    case Outcome::Late: ++s.lateTotal; break;
    case Outcome::FailedSend:
      if (record.failureCounted) ++s.failedSendsTotal;
      break;
    case Outcome::Running: break;
  }
  entry->ring.Push(record);
}

void ProbeHistory::Abandon(const std::string& server, uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  if (Entry* entry = find(server)) std::erase_if(entry->running, [id](const ProbeRecord& r) { return r.id == id; });
}

void ProbeHistory::FoundByMonitor(const std::string& server, const std::string& token, FoundRecord found) {
  std::lock_guard lock(mu_);
  Entry* entry = find(server);
  if (!entry) return;
  // Moves even when the ring no longer holds a record of this token.
  entry->summary.lastDeliveryMs = std::max(entry->summary.lastDeliveryMs.value_or(0), found.atMs);
  entry->ring.UpdateToken(token, [&](ProbeRecord& r) {
    // Moving is fine here, as UpdateToken runs the callback on one record at most.
    if (r.outcome == Outcome::Late) r.foundLater = std::move(found);
  });
}

ServerSummary ProbeHistory::summaryOf(const Entry& entry) {
  ServerSummary s = entry.summary;
  s.running = !entry.running.empty();
  s.recent.reserve(entry.ring.size());
  entry.ring.ForEach([&](const Glance& r) {
    s.recent.push_back({r.outcome, r.outcome == Outcome::Delivered ? r.deliverySeconds : std::nullopt});
  });
  return s;
}

std::vector<ServerSummary> ProbeHistory::Summaries() const {
  std::lock_guard lock(mu_);
  std::vector<ServerSummary> out;
  out.reserve(order_.size());
  // The find cannot miss: Configure gives each name in order_ an entry under the same lock.
  for (const std::string& name : order_) out.push_back(summaryOf(servers_.find(name)->second));
  return out;
}

std::optional<ServerProbes> ProbeHistory::Probes(const std::string& server) const {
  std::lock_guard lock(mu_);
  auto it = servers_.find(server);
  if (it == servers_.end()) return std::nullopt;
  const Entry& entry = it->second;
  ServerProbes out{summaryOf(entry), {}};
  out.probes.reserve(entry.running.size() + entry.ring.size());
  // Both lists are walked backwards: running 7, 8 and kept 5, 6 come out as 8, 7, 6, 5.
  for (auto r = entry.running.rbegin(); r != entry.running.rend(); ++r) out.probes.push_back(*r);
  std::vector<ProbeRecord> kept = entry.ring.Oldest();
  for (auto r = kept.rbegin(); r != kept.rend(); ++r) out.probes.push_back(std::move(*r));
  return out;
}

bool ProbeHistory::Knows(const std::string& server) const {
  std::lock_guard lock(mu_);
  return servers_.contains(server);
}

}  // namespace metrics::history
