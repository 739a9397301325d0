#pragma once
// The byte forms a kept probe record is written in: small numbers in few
// bytes (7 bits a byte, signed ones zigzagged), durations as whole
// nanoseconds whenever that gives back the very same double. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace metrics::history {

class ByteWriter {
 public:
  void Byte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void Varint(uint64_t v);
  void Zigzag(int64_t v);
  void Bytes(std::string_view bytes) { out_ += bytes; }
  // None, or seconds; exact for every double.
  void Seconds(const std::optional<double>& seconds);

  size_t size() const { return out_.size(); }
  std::string_view view() const { return out_; }

 private:
  std::string out_;
};

// Reads what a ByteWriter wrote, in the same order. Trusts its input: it
// only ever reads blocks this process wrote.
class ByteReader {
 public:
  explicit ByteReader(const uint8_t* at) : at_(at) {}
  uint8_t Byte() { return *at_++; }
  uint64_t Varint();
  int64_t Zigzag();
  std::string_view Bytes(size_t n);
  std::optional<double> Seconds();

 private:
  const uint8_t* at_;
};

}  // namespace metrics::history
