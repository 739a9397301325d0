#include "metrics/history/probe_ring.h"

#include <algorithm>
#include <optional>

namespace metrics::history {

std::vector<TextPiece> ProbeRing::piecesBefore(size_t i) const {
  if (i == 0) return {};
  return PiecesOf(at(i - 1), texts_);
}

void ProbeRing::Push(const ProbeRecord& record) {
  if (capacity_ == 0) return;
  // Packed against the newest before the oldest goes: with one place, they
  // are the same record.
  const std::vector<TextPiece> newest = piecesBefore(records_.size());
  PackedRecord packed = Pack(record, texts_, newest);
  // Texts the new record shares for the first time are still the newest's
  // own: it shares them too, so that a server's texts are held once from
  // its second probe on rather than from its ring's first turn.
  if (std::ranges::any_of(newest,
                          [&](const TextPiece& p) { return !p.head && !p.tail.empty() && texts_.Find(p.tail); }))
    repack(records_.size() - 1, [](ProbeRecord&) {});
  if (records_.size() < capacity_) {
    records_.push_back(std::move(packed));
    // A full ring never grows again: its spare room would be kept for good.
    if (records_.size() == capacity_) records_.shrink_to_fit();
    return;
  }
  Release(records_[next_].get(), texts_);
  records_[next_] = std::move(packed);
  next_ = (next_ + 1) % capacity_;
}

void ProbeRing::repack(size_t i, const Change& change) {
  const size_t s = slot(i);
  ProbeRecord record = Unpack(records_[s].get(), texts_);
  change(record);
  PackedRecord packed = Pack(record, texts_, piecesBefore(i));
  Release(records_[s].get(), texts_);
  records_[s] = std::move(packed);
}

bool ProbeRing::Update(uint64_t id, const Change& change) {
  for (size_t i = 0; i < records_.size(); ++i)
    if (GlanceAt(at(i)).id == id) {
      repack(i, change);
      return true;
    }
  return false;
}

void ProbeRing::UpdateToken(const std::string& token, const Change& change) {
  std::optional<size_t> newest;
  uint64_t newestId = 0;
  for (size_t i = 0; i < records_.size(); ++i)
    if (const ProbeRecord r = Unpack(at(i), texts_); r.token == token && (!newest || r.id > newestId)) {
      newest = i;
      newestId = r.id;
    }
  if (newest) repack(*newest, change);
}

std::vector<ProbeRecord> ProbeRing::Oldest() const {
  std::vector<ProbeRecord> out;
  out.reserve(records_.size());
  for (size_t i = 0; i < records_.size(); ++i) out.push_back(Unpack(at(i), texts_));
  return out;
}

void ProbeRing::Resize(size_t capacity) {
  const size_t size = records_.size();
  const size_t skip = size > capacity ? size - capacity : 0;
  for (size_t i = 0; i < skip; ++i) Release(at(i), texts_);
  // A new vector, not a shrunk one: a smaller ring gives its memory back.
  std::vector<PackedRecord> kept;
  kept.reserve(size - skip);
  for (size_t i = skip; i < size; ++i) kept.push_back(std::move(records_[slot(i)]));
  records_ = std::move(kept);
  capacity_ = capacity;
  next_ = 0;
}

}  // namespace metrics::history
