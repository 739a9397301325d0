#pragma once

#include <string>
#include <string_view>

namespace prom {

// A gzip member at zlib's default level.
std::string GzipCompress(std::string_view data);

// A zstd frame at level 1, zstd's fast end (negative levels trade too much
// size for a speed that encoding already dominates).
std::string ZstdCompress(std::string_view data);

}  // namespace prom
