#include "utils/utf8.h"

#include <cstdint>
#include <cstring>

namespace utils {

size_t Utf8SequenceAt(std::string_view s, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
  const size_t left = s.size() - at;
  unsigned char c = *p;
  if (c < 0x80) return 1;
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return len;
}

bool ValidUtf8(std::string_view s) {
  for (size_t at = 0; at < s.size();) {
    // ASCII eight bytes at a time: every gather checks every label value,
    // and they are nearly always ASCII (a byte at a time this was a tenth of
    // a scrape's CPU at 1,000 servers).
    uint64_t word;
    if (s.size() - at >= sizeof word) {
      std::memcpy(&word, s.data() + at, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        at += sizeof word;
        continue;
      }
    }
    const size_t len = Utf8SequenceAt(s, at);
    if (len == 0) return false;
    at += len;
  }
  return true;
}

}  // namespace utils
