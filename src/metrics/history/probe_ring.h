#pragma once
// The last probes of one server, newest last, in a ring of fixed capacity:
// a new record takes the place of the oldest once it is full. Pure; not
// thread-safe (ProbeHistory guards it).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "metrics/history/probe_record.h"

namespace metrics::history {

class ProbeRing {
 public:
  explicit ProbeRing(size_t capacity = 0) : capacity_(capacity) {}

  // Keeps `record`, dropping the oldest when full; with capacity 0 keeps nothing.
  void Push(ProbeRecord record);
  // The kept record of that id, or null.
  ProbeRecord* Find(uint64_t id);
  // A kept record of that token, the newest, or null.
  ProbeRecord* FindToken(const std::string& token);
  // Keeps the newest `capacity` records and takes that capacity.
  void Resize(size_t capacity);

  size_t size() const { return records_.size(); }
  size_t capacity() const { return capacity_; }
  // The records, oldest first.
  std::vector<ProbeRecord> Oldest() const;
  // Calls `visit` on each record, oldest first.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (size_t i = 0; i < records_.size(); ++i) visit(records_[(next_ + i) % records_.size()]);
  }

 private:
  size_t capacity_;
  std::vector<ProbeRecord> records_;  // grows up to capacity_, then wraps
  size_t next_ = 0;                   // the slot the next push takes once full: the oldest
};

}  // namespace metrics::history
