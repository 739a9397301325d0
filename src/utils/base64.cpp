/*
 * Converts bytes to base64 text and back, in both directions through a 24-bit group that holds
 * three bytes or four 6-bit values. Encoding indexes the alphabet and decoding searches it, so
 * sharing that one table keeps the two inverse. Decoding stops at the first bad character and
 * reports its offset.
 */
#include "utils/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace utils {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  const std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n input bytes fill n + 1 characters and "=" fills the rest: the single byte "M" (0x4d) makes
    // the group 0x4d0000, whose first sextets are 19 and 16, hence "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3f] : '=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  const auto fail = [](std::size_t at) { return Error("invalid base64 data at input byte " + std::to_string(at)); };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool lastGroup = i + 4 == text.size();
    std::array<int, 4> v{};
    std::size_t padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (i + k >= text.size()) return fail(text.size());  // an incomplete last group
      const char c = text[i + k];
      // Elsewhere "=" falls through to sextet, which rejects it because the alphabet lacks it.
      if (c == '=' && lastGroup && k >= 2) {
        ++padding;
        continue;
      }
      if (padding > 0) return fail(i + k);  // data after "="
      v[k] = sextet(c);
      if (v[k] < 0) return fail(i + k);
    }
    const uint32_t group = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(group >> 16));
    if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

}  // namespace utils
