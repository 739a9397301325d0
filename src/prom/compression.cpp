#include "prom/compression.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace prom {

namespace {

// Room after the `used` bytes of `out`: the first step is a guess (an
// exposition compresses to a tenth or less), later ones half of what is
// there. Only the new room is written (zeroed), never the whole bound.
void makeRoom(std::string& out, size_t used, size_t inputSize) {
  if (out.size() > used) return;
  const size_t step = used == 0 ? std::max<size_t>(inputSize / 8, 4096) : std::max<size_t>(used / 2, 4096);
  out.resize(used + step);
}

}  // namespace

void GzipCompress(std::string_view data, std::string& out) {
  out.clear();
  z_stream zs{};
  // 15 window bits plus 16 asks zlib for the gzip wrapper instead of zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: cannot initialise deflate");
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&zs, deflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    makeRoom(out, zs.total_out, data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
    zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
    rc = deflate(&zs, Z_FINISH);
  }
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  out.resize(zs.total_out);
}

void ZstdCompress(std::string_view data, std::string& out) {
  out.clear();
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) throw std::runtime_error("zstd: cannot create a compression context");
  auto check = [](size_t rc) {
    if (ZSTD_isError(rc)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(rc));
    return rc;
  };
  check(ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, 1));
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  size_t used = 0;
  for (;;) {
    makeRoom(out, used, data.size());
    ZSTD_outBuffer o{out.data(), out.size(), used};
    // The whole input at once with ZSTD_e_end: the frame records its size.
    const size_t left = check(ZSTD_compressStream2(ctx.get(), &o, &in, ZSTD_e_end));
    used = o.pos;
    if (left == 0) break;
  }
  out.resize(used);
}

}  // namespace prom
