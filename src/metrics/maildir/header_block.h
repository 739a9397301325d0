#pragma once
// Reading only the header block of a message file, so that a huge message
// costs no more memory than its head.

#include <cstddef>
#include <optional>
#include <string>

namespace metrics::maildir {

// How much of a file is read at most when looking for its header block.
inline constexpr size_t kHeaderBlockCap = 64 * 1024;

// The start of the regular file at `path` up to and including the empty line
// that ends its header block, or the whole file when it has none. When the
// header block runs past `cap` bytes, only its complete lines within the cap
// are given. nullopt when the file can't be opened or read (also for a
// directory).
std::optional<std::string> ReadHeaderBlock(const std::string& path, size_t cap = kHeaderBlockCap);

}  // namespace metrics::maildir
