#include "metrics/history/packed_bytes.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace metrics::history {

namespace {

// Durations reach the records as utils::Seconds or std::chrono gives them
// from nanoseconds; below a second both are this, above it utils::Seconds is.
double fromNanoseconds(uint64_t n) {
  return static_cast<double>(n / 1000000000) + static_cast<double>(n % 1000000000) / 1e9;
}

std::optional<uint64_t> asNanoseconds(double seconds) {
  // Past a day, or negative, NaN and -0: kept as they are.
  if (!(seconds >= 0 && seconds < 86400) || std::signbit(seconds)) return std::nullopt;
  // Rounded by hand: std::llround is the one call that would load the maths
  // library (0.3 MiB resident). Any n is safe, the check below keeps only
  // one that gives `seconds` back exactly.
  const auto n = static_cast<uint64_t>(seconds * 1e9 + 0.5);
  if (std::bit_cast<uint64_t>(fromNanoseconds(n)) != std::bit_cast<uint64_t>(seconds)) return std::nullopt;
  return n;
}

}  // namespace

void ByteWriter::Varint(uint64_t v) {
  while (v >= 0x80) {
    Byte(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  Byte(static_cast<uint8_t>(v));
}

void ByteWriter::Zigzag(int64_t v) { Varint((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }

// 0: none; 1: the double's 8 bytes follow; n + 2: n nanoseconds.
void ByteWriter::Seconds(const std::optional<double>& seconds) {
  if (!seconds) return Byte(0);
  if (std::optional<uint64_t> n = asNanoseconds(*seconds)) return Varint(*n + 2);
  Byte(1);
  const auto bits = std::bit_cast<uint64_t>(*seconds);
  for (int shift = 0; shift < 64; shift += 8) Byte(static_cast<uint8_t>(bits >> shift));
}

uint64_t ByteReader::Varint() {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t b = Byte();
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}

int64_t ByteReader::Zigzag() {
  const uint64_t v = Varint();
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

std::string_view ByteReader::Bytes(size_t n) {
  const std::string_view bytes(reinterpret_cast<const char*>(at_), n);
  at_ += n;
  return bytes;
}

std::optional<double> ByteReader::Seconds() {
  const uint64_t tag = Varint();
  if (tag == 0) return std::nullopt;
  if (tag >= 2) return fromNanoseconds(tag - 2);
  uint64_t bits = 0;
  for (int shift = 0; shift < 64; shift += 8) bits |= static_cast<uint64_t>(Byte()) << shift;
  return std::bit_cast<double>(bits);
}

}  // namespace metrics::history
