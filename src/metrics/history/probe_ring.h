#pragma once
// The last probes of one server, newest last, in a ring of fixed capacity:
// a new record takes the place of the oldest once it is full. Records are
// kept packed (packed_record.h), their shared texts in a pool of the ring's
// own, so a full ring costs little more than what differs from probe to
// probe. Pure; not thread-safe (ProbeHistory guards it).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "metrics/history/packed_record.h"
#include "metrics/history/probe_record.h"
#include "metrics/history/text_pool.h"

namespace metrics::history {

class ProbeRing {
 public:
  using Change = std::function<void(ProbeRecord&)>;

  explicit ProbeRing(size_t capacity = 0) : capacity_(capacity) {}

  // Keeps `record`, dropping the oldest when full; with capacity 0 keeps nothing.
  void Push(const ProbeRecord& record);
  // Runs `change` on the kept record of that id; false when there is none.
  bool Update(uint64_t id, const Change& change);
  // Runs `change` on the kept record of that token with the highest id, if any.
  void UpdateToken(const std::string& token, const Change& change);
  // Keeps the newest `capacity` records and takes that capacity.
  void Resize(size_t capacity);

  size_t size() const { return records_.size(); }
  size_t capacity() const { return capacity_; }
  // The records, oldest first.
  std::vector<ProbeRecord> Oldest() const;
  // Calls `visit` on a glance at each record, oldest first.
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (size_t i = 0; i < records_.size(); ++i) visit(GlanceAt(at(i)));
  }
  // What the pool holds, for tests.
  const TextPool& texts() const { return texts_; }

 private:
  // The i-th record, oldest first.
  const uint8_t* at(size_t i) const { return records_[slot(i)].get(); }
  size_t slot(size_t i) const { return (next_ + i) % records_.size(); }
  // Repacks the i-th record (oldest first) with `change` made.
  void repack(size_t i, const Change& change);
  // The texts of the i-th record, or none when i is past the oldest.
  std::vector<TextPiece> piecesBefore(size_t i) const;

  size_t capacity_;
  std::vector<PackedRecord> records_;  // grows up to capacity_, then wraps
  size_t next_ = 0;                    // the slot the next push takes once full: the oldest
  TextPool texts_;
};

}  // namespace metrics::history
