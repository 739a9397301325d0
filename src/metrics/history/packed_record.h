#pragma once
// A probe record as a ring keeps it: one block of exactly its size, numbers
// in few bytes, and each text either a text of the ring's pool, a shared
// head from the pool followed by a tail of the record's own, or the record's
// own bytes. Consecutive probes of a server repeat nearly every text, and
// the ones that change (a queue id, a file name) mostly keep the head of
// the one before: a text is shared when the same text stood at the same
// place in the record packed before it. Pure; the pool is the caller's to
// guard.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/history/probe_record.h"
#include "metrics/history/text_pool.h"

namespace metrics::history {

using PackedRecord = std::unique_ptr<uint8_t[]>;

// One text of a packed record, in the order packed: the pool's head it
// starts with, if any, and the rest, which lies in the record's own bytes
// (valid while the record is kept). Read in place: every probe packs its
// record against the one before, and the oldest gives its heads back.
struct TextPiece {
  std::optional<uint32_t> head;
  std::string_view tail;
};

// `record` packed, its shared texts taken from `texts`; `previous` are the
// texts of the record packed before it (none for the first).
PackedRecord Pack(const ProbeRecord& record, TextPool& texts, const std::vector<TextPiece>& previous);
// The record back, as it was packed.
ProbeRecord Unpack(const uint8_t* packed, const TextPool& texts);
// The record's texts, in the order packed, without copying them.
std::vector<TextPiece> PiecesOf(const uint8_t* packed, const TextPool& texts);
// Gives back the pool's texts the record uses; the record is then not to
// be read.
void Release(const uint8_t* packed, TextPool& texts);

// What the overview needs of a record, read without its texts.
struct Glance {
  uint64_t id = 0;
  Outcome outcome = Outcome::Running;
  std::optional<double> deliverySeconds;
};
Glance GlanceAt(const uint8_t* packed);

}  // namespace metrics::history
