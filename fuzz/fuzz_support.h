#pragma once
// What the fuzz targets share: taking steering bytes off the front of an
// input, cutting a byte stream into pieces the input chooses, a scratch file
// for readers that only take paths, and a check that stops the run loudly.
// Every target builds twice from the same source: with libFuzzer (make fuzz)
// and with replay_main.cpp, which feeds it the saved inputs under ctest.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

// A property that failed is a fault like a crash: say which, and abort so
// that libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                       \
  do {                                                              \
    if (!(condition)) ::fuzz::Fail(__FILE__, __LINE__, #condition); \
  } while (false)

namespace fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz property failed: %s\n", file, line, what);
  std::abort();
}

// The input, read from the front; past its end every read gives zero.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  // Up to `n` bytes.
  std::string_view Take(size_t n) {
    std::string_view taken = rest_.substr(0, n);
    rest_.remove_prefix(taken.size());
    return taken;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Cuts `bytes` into pieces of 1 to `maxPiece` bytes, the sizes drawn from a
// small generator seeded by the input, so that a reader fed piece by piece
// meets every boundary a network or a file system could give it.
inline std::vector<std::string_view> Pieces(std::string_view bytes, uint32_t seed, size_t maxPiece) {
  std::vector<std::string_view> pieces;
  uint32_t state = seed | 1;
  while (!bytes.empty()) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    const size_t n = 1 + state % maxPiece;
    pieces.push_back(bytes.substr(0, n));
    bytes.remove_prefix(pieces.back().size());
  }
  return pieces;
}

// The path of one scratch file per process, rewritten with `content` on each
// call: for readers that take a path. Lives in a private directory under
// $TMPDIR (or /tmp), removed at exit.
const std::string& ScratchFile(std::string_view content);

}  // namespace fuzz
