// Duration text. Printing a duration and reading it back gives the same
// count; a text made of two valid texts ("1h" "30m") is worth their sum,
// or is refused when the sum is out of range.

#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "utils/duration.h"

namespace {

using utils::Duration;

bool digitOrPoint(char c) { return c == '.' || (c >= '0' && c <= '9'); }

// The size of an unsigned text as a magnitude: "-" in front lets it reach
// 2^63. Nothing when it does not read.
std::optional<uint64_t> magnitude(std::string_view text) {
  const utils::Result<Duration> d = utils::ParseDuration("-" + std::string(text));
  if (!d) return std::nullopt;
  return 0 - static_cast<uint64_t>(d->count());
}

void checkRoundTrip(Duration d) {
  const std::string text = utils::FormatDuration(d);
  const utils::Result<Duration> back = utils::ParseDuration(text);
  FUZZ_CHECK(back && *back == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  int64_t count = 0;
  const std::string_view raw = input.Take(sizeof count);
  std::memcpy(&count, raw.data(), raw.size());
  const uint8_t cut = input.Byte();
  const std::string_view text = input.Rest();

  checkRoundTrip(Duration(count));

  const utils::Result<Duration> parsed = utils::ParseDuration(text);
  if (parsed)
    checkRoundTrip(*parsed);
  else
    FUZZ_CHECK(parsed.error().Text().starts_with("time: "));

  // Split where a unit ends and a number starts: the halves add up.
  const size_t k = text.empty() ? 0 : cut % text.size();
  const std::string_view a = text.substr(0, k), b = text.substr(k);
  if (!a.empty() && !b.empty() && digitOrPoint(a.front()) && !digitOrPoint(a.back()) && digitOrPoint(b.front()) &&
      b != "0") {
    const std::optional<uint64_t> ma = magnitude(a), mb = magnitude(b);
    if (ma && mb) {
      const std::optional<uint64_t> sum = magnitude(text);
      constexpr uint64_t kLimit = uint64_t{1} << 63;
      if (*ma <= kLimit - *mb) {
        FUZZ_CHECK(sum && *sum == *ma + *mb);
      } else {
        FUZZ_CHECK(!sum);
      }
    }
  }
  return 0;
}
