#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "prom/body_pieces.h"
#include "prom/negotiation.h"

namespace prom {

// The compressed form of a body handed over in pieces (Encoding::Gzip: a
// gzip member at zlib's default level; Encoding::Zstd: a zstd frame at
// level 1, zstd's fast end, as negative levels trade too much size for a
// speed that encoding already dominates), written over `out` as output
// comes. `out` keeps its buffer from one body to the next and grows in steps,
// so it ends close to the compressed size rather than the worst-case bound.
class BodyCompressor final : public PieceSink {
 public:
  BodyCompressor(Encoding encoding, std::string& out);
  ~BodyCompressor();
  BodyCompressor(const BodyCompressor&) = delete;
  BodyCompressor& operator=(const BodyCompressor&) = delete;

  void Take(std::string_view piece) override;
  // After the last piece: ends the stream; `out` then holds all of it.
  void Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether `compressed` (one gzip member or zstd frame, as BodyCompressor
// makes them) decompresses to exactly the pieces handed over, byte for byte
// and nothing more. Decompresses only as far as the pieces go, and stops at
// the first difference. Malformed input is a difference.
class DecompressesTo final : public PieceSink {
 public:
  DecompressesTo(Encoding encoding, std::string_view compressed);
  ~DecompressesTo();
  DecompressesTo(const DecompressesTo&) = delete;
  DecompressesTo& operator=(const DecompressesTo&) = delete;

  void Take(std::string_view piece) override;
  // After the last piece.
  bool Matches();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Both in one piece, for a body already whole.
void GzipCompress(std::string_view data, std::string& out);
void ZstdCompress(std::string_view data, std::string& out);

}  // namespace prom
