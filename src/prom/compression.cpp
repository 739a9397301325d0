/*
 * Compresses a body piece by piece with gzip or zstd, and checks whether an already compressed
 * body decompresses to a given text without holding that text whole. BodyCompressor takes pieces
 * through Take and needs Finish to end the stream. DecompressesTo takes the expected text the same
 * way, decompressing just enough to compare with each piece, and Matches gives the verdict at the
 * end. Both keep their library state in a State struct whose destructor releases it.
 */
#include "prom/compression.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace prom {

namespace {

// Room after the `used` bytes of `out`: what its buffer already has (a body
// compresses to about what the last one did), else half as much again. Only
// the new room is written (zeroed), never the whole bound.
void makeRoom(std::string& out, size_t used) {
  if (out.size() > used) return;
  // With 100000 bytes used and no spare capacity the string grows to 150000; a small or empty one
  // gains at least 16 KiB.
  out.resize(std::max(out.capacity(), used + std::max<size_t>(used / 2, 16 * 1024)));
}

// zstd returns sizes and error codes in the same size_t, so each result is tested before it is
// used as a number.
size_t checkZstd(size_t rc) {
  if (ZSTD_isError(rc)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(rc));
  return rc;
}

// zlib's input pointer may be declared non-const, but deflate and inflate only read through it, so
// casting const away is harmless.
Bytef* bytes(const char* p) { return reinterpret_cast<Bytef*>(const_cast<char*>(p)); }

}  // namespace

// Writes straight into the caller's string, which must outlive the compressor. Until Finish trims
// it, the string ends in zeroed spare room and is not a valid body.
struct BodyCompressor::State {
  State(Encoding e, std::string& o) : encoding(e), out(o) {}
  ~State() {
    if (deflating) deflateEnd(&zs);
    ZSTD_freeCCtx(zstd);
  }

  // Compresses what `zs` holds (`flush`: Z_NO_FLUSH, or Z_FINISH to end
  // the stream), or with zstd what `in` holds.
  void gzip(int flush) {
    int rc = Z_OK;
    do {
      makeRoom(out, zs.total_out);
      // Set again every round, because makeRoom may have moved the buffer.
      zs.next_out = bytes(out.data() + zs.total_out);
      zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - zs.total_out, UINT32_MAX));
      rc = deflate(&zs, flush);
      // Z_BUF_ERROR is let through: it only says that no progress was possible, as when the
      // previous call had exactly filled the room and nothing was left.
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("gzip: deflate failed");
    } while (flush == Z_FINISH ? rc != Z_STREAM_END : zs.avail_in > 0 || zs.avail_out == 0);
  }
  void zstdStream(ZSTD_inBuffer& in, ZSTD_EndDirective directive) {
    for (;;) {
      makeRoom(out, used);
      ZSTD_outBuffer o{out.data(), out.size(), used};
      const size_t left = checkZstd(ZSTD_compressStream2(zstd, &o, &in, directive));
      used = o.pos;
      // When ending, 0 means the frame is fully flushed. Otherwise all input must be taken and
      // some room left over, as a full output buffer may mean that zstd holds more.
      if (directive == ZSTD_e_end ? left == 0 : in.pos == in.size && o.pos < o.size) return;
    }
  }

  const Encoding encoding;
  std::string& out;
  z_stream zs{};
  bool deflating = false;
  ZSTD_CCtx* zstd = nullptr;
  size_t used = 0;  // zstd's output so far
};

BodyCompressor::BodyCompressor(Encoding encoding, std::string& out) : state_(std::make_unique<State>(encoding, out)) {
  // Clearing keeps the capacity, which makeRoom then uses first.
  out.clear();
  if (encoding == Encoding::Gzip) {
    // 15 window bits plus 16 asks zlib for the gzip wrapper instead of zlib's.
    if (deflateInit2(&state_->zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("gzip: cannot initialise deflate");
    // Set only after a successful init, so the destructor does not end a stream that was never
    // started.
    state_->deflating = true;
  } else if (encoding == Encoding::Zstd) {
    state_->zstd = ZSTD_createCCtx();
    if (!state_->zstd) throw std::runtime_error("zstd: cannot create a compression context");
    checkZstd(ZSTD_CCtx_setParameter(state_->zstd, ZSTD_c_compressionLevel, 1));
  } else {
    throw std::logic_error("BodyCompressor: nothing to compress with");
  }
}

BodyCompressor::~BodyCompressor() = default;

void BodyCompressor::Take(std::string_view piece) {
  if (piece.empty()) return;
  State& s = *state_;
  if (s.encoding == Encoding::Gzip) {
    s.zs.next_in = bytes(piece.data());
    s.zs.avail_in = static_cast<uInt>(piece.size());
    s.gzip(Z_NO_FLUSH);
    return;
  }
  ZSTD_inBuffer in{piece.data(), piece.size(), 0};
  s.zstdStream(in, ZSTD_e_continue);
}

void BodyCompressor::Finish() {
  State& s = *state_;
  if (s.encoding == Encoding::Gzip) {
    s.zs.avail_in = 0;
    s.gzip(Z_FINISH);
    // Cuts off the spare room behind the compressed bytes.
    s.out.resize(s.zs.total_out);
    return;
  }
  ZSTD_inBuffer none{nullptr, 0, 0};
  s.zstdStream(none, ZSTD_e_end);
  s.out.resize(s.used);
}

struct DecompressesTo::State {
  ~State() {
    if (inflating) inflateEnd(&zs);
    ZSTD_freeDCtx(zstd);
  }

  // Decompresses up to `want` bytes into `chunk`; how many came. Sets
  // `ended` at the end of the stream and `differs` on malformed input.
  size_t next(size_t want) {
    want = std::min(want, chunk.size());
    if (zstd) {
      ZSTD_outBuffer o{chunk.data(), want, 0};
      const size_t rc = ZSTD_decompressStream(zstd, &o, &in);
      // No output, an unfinished frame and no input left mean that the body was cut short.
      if (ZSTD_isError(rc) || (o.pos == 0 && rc != 0 && in.pos == in.size)) differs = true;
      if (rc == 0) ended = true;
      return o.pos;
    }
    zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
    zs.avail_out = static_cast<uInt>(want);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = want - zs.avail_out;
    if (rc == Z_STREAM_END)
      ended = true;
    else if (rc != Z_OK || got == 0)
      differs = true;  // corrupt, or cut short
    return got;
  }

  z_stream zs{};
  bool inflating = false;
  ZSTD_DCtx* zstd = nullptr;
  ZSTD_inBuffer in{};
  bool ended = false;
  bool differs = false;
  std::array<char, 16 * 1024> chunk;
};

// The compressed bytes are not copied; the library state points into them, so they must stay alive
// until Matches has returned.
DecompressesTo::DecompressesTo(Encoding encoding, std::string_view compressed) : state_(std::make_unique<State>()) {
  State& s = *state_;
  if (encoding == Encoding::Gzip) {
    if (inflateInit2(&s.zs, 15 + 16) != Z_OK) throw std::runtime_error("gzip: cannot initialise inflate");
    s.inflating = true;
    s.zs.next_in = bytes(compressed.data());
    s.zs.avail_in = static_cast<uInt>(std::min<size_t>(compressed.size(), UINT32_MAX));
    // zlib's 32-bit input count cannot hold such a body, so it is reported as different without
    // being read.
    s.differs = compressed.size() > UINT32_MAX;
  } else if (encoding == Encoding::Zstd) {
    s.zstd = ZSTD_createDCtx();
    if (!s.zstd) throw std::runtime_error("zstd: cannot create a decompression context");
    s.in = {compressed.data(), compressed.size(), 0};
  } else {
    throw std::logic_error("DecompressesTo: nothing to decompress with");
  }
}

DecompressesTo::~DecompressesTo() = default;

void DecompressesTo::Take(std::string_view piece) {
  State& s = *state_;
  while (!piece.empty() && !s.differs) {
    if (s.ended) {
      s.differs = true;  // the old body is shorter
      break;
    }
    // At most one chunk comes back per round, so a 32 KiB piece takes at least two.
    const size_t got = s.next(piece.size());
    if (std::memcmp(s.chunk.data(), piece.data(), got) != 0) s.differs = true;
    piece.remove_prefix(got);
  }
}

bool DecompressesTo::Matches() {
  State& s = *state_;
  // All pieces may have matched before the decoder reported the end, so one more byte is
  // requested. For an old body "abcd" and a new text "abc" it yields "d", a difference.
  if (!s.differs && !s.ended && s.next(1) != 0) s.differs = true;  // the old body is longer
  // Input left after the end of the stream, such as a second frame, also rules out a match.
  const bool allRead = s.zstd ? s.in.pos == s.in.size : s.zs.avail_in == 0;
  return !s.differs && s.ended && allRead;
}

// Replaces what `out` held. `data` must not point into `out`, which is cleared before `data` is
// read.
void GzipCompress(std::string_view data, std::string& out) {
  BodyCompressor compressor(Encoding::Gzip, out);
  compressor.Take(data);
  compressor.Finish();
}

void ZstdCompress(std::string_view data, std::string& out) {
  BodyCompressor compressor(Encoding::Zstd, out);
  compressor.Take(data);
  compressor.Finish();
}

}  // namespace prom
