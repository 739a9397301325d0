#include "metrics/history/probe_ring.h"

#include <algorithm>

namespace metrics::history {

void ProbeRing::Push(ProbeRecord record) {
  if (capacity_ == 0) return;
  if (records_.size() < capacity_) {
    records_.push_back(std::move(record));
    return;
  }
  records_[next_] = std::move(record);
  next_ = (next_ + 1) % capacity_;
}

ProbeRecord* ProbeRing::Find(uint64_t id) {
  auto it = std::find_if(records_.begin(), records_.end(), [id](const ProbeRecord& r) { return r.id == id; });
  return it == records_.end() ? nullptr : &*it;
}

ProbeRecord* ProbeRing::FindToken(const std::string& token) {
  ProbeRecord* newest = nullptr;
  for (ProbeRecord& r : records_)
    if (r.token == token && (!newest || r.id > newest->id)) newest = &r;
  return newest;
}

std::vector<ProbeRecord> ProbeRing::Oldest() const {
  std::vector<ProbeRecord> out;
  out.reserve(records_.size());
  ForEach([&](const ProbeRecord& r) { out.push_back(r); });
  return out;
}

void ProbeRing::Resize(size_t capacity) {
  const size_t size = records_.size();
  const size_t skip = size > capacity ? size - capacity : 0;
  // A new vector, not a shrunk one: a smaller ring gives its memory back.
  std::vector<ProbeRecord> kept;
  kept.reserve(size - skip);
  for (size_t i = skip; i < size; ++i) kept.push_back(std::move(records_[(next_ + i) % size]));
  records_ = std::move(kept);
  capacity_ = capacity;
  next_ = 0;
}

}  // namespace metrics::history
