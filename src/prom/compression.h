#pragma once

#include <string>
#include <string_view>

namespace prom {

// Both write the compressed form of `data` over `out`, keeping its buffer:
// a caller that compresses every scrape reuses one. The buffer grows in
// steps as output comes, so it ends close to the compressed size rather
// than the worst-case bound (about the input's size).

// A gzip member at zlib's default level.
void GzipCompress(std::string_view data, std::string& out);

// A zstd frame at level 1, zstd's fast end (negative levels trade too much
// size for a speed that encoding already dominates).
void ZstdCompress(std::string_view data, std::string& out);

}  // namespace prom
