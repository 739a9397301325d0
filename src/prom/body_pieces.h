#pragma once
// Bodies handed over in pieces as they are encoded, so a compressed answer
// never holds its whole uncompressed text.

#include <cstddef>
#include <string>
#include <string_view>

namespace prom {

// Takes a body piece by piece, in order.
class PieceSink {
 public:
  virtual void Take(std::string_view piece) = 0;

 protected:
  ~PieceSink() = default;
};

// How much an encoder gathers before handing it over: large enough that a
// compressor's per-call cost is nothing, small enough to stay in cache.
inline constexpr size_t kPieceBytes = 32 * 1024;

// Hands `out` over to `pieces` (when there is one) once it holds `atLeast`
// bytes, and empties it, keeping its buffer. An encoder calls it between
// series, and with `atLeast` 1 at the end.
inline void HandOver(PieceSink* pieces, std::string& out, size_t atLeast = kPieceBytes) {
  if (pieces == nullptr || out.size() < atLeast) return;
  pieces->Take(out);
  out.clear();
}

}  // namespace prom
