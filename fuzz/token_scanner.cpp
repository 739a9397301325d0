// The Maildir token scanners (one token, and several at once as the checks
// search) against the plain answer, std::string::find on the whole file. The file is padded so that the part the input
// controls sits on, or just across, the boundary between two reads, where the bytes carried over from one chunk to the
// next decide; the token may be repeated to exceed a chunk by itself.

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "metrics/maildir/token_scanner.h"

using metrics::maildir::TokenScanner;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t layout = input.Byte();
  const uint8_t shift = input.Byte();
  const char filler = static_cast<char>(input.Byte());
  const uint8_t tokenLength = input.Byte() % 64;
  const std::string_view tokenSeed = input.Take(tokenLength);
  const uint8_t insertAt = input.Byte();
  const std::string_view body = input.Rest();

  constexpr size_t kChunk = TokenScanner::kChunkSize;
  std::string token(tokenSeed);
  if ((layout & 0x30) == 0x30 && !token.empty()) {
    // A token longer than half a chunk: the scanner then grows its buffer.
    // Numbered copies, not plain repeats: on a periodic token the scanner's
    // search (Horspool) is quadratic, which real tokens (36 bytes) never
    // reach but which would turn every such run into a time-out.
    for (size_t copy = 0; token.size() < kChunk / 2 + shift; ++copy) {
      token += std::to_string(copy);
      token += tokenSeed;
    }
  }

  // Padding places the body just before the end of the first or second chunk.
  size_t padding = 0;
  switch (layout & 3) {
    case 1: padding = kChunk - shift; break;
    case 2: padding = 2 * kChunk - shift; break;
    case 3: padding = kChunk - token.size() / 2 - shift % 8; break;
  }
  std::string file(padding, filler);
  file += body;
  // Most bodies won't hold the token by chance: put it in, whole or cut short
  // by a few bytes, at a place the input picks.
  if (layout & 4) {
    const size_t cut = (layout & 8) ? std::min<size_t>(token.size(), 1 + shift % 4) : 0;
    file.insert(padding + body.size() * insertAt / 256, token.substr(0, token.size() - cut));
  }

  TokenScanner scanner(token);
  // The plain answer; for tokens of thousands of bytes a search that stays
  // linear on repetitive text (Knuth-Morris-Pratt), or the run would crawl.
  const auto holds = [&token](const std::string& text) {
    if (token.size() < 1024) return text.find(token) != std::string::npos;
    std::vector<size_t> border(token.size(), 0);
    for (size_t i = 1, k = 0; i < token.size(); ++i) {
      while (k > 0 && token[i] != token[k]) k = border[k - 1];
      if (token[i] == token[k]) ++k;
      border[i] = k;
    }
    for (size_t i = 0, k = 0; i < text.size(); ++i) {
      while (k > 0 && text[i] != token[k]) k = border[k - 1];
      if (text[i] == token[k] && ++k == token.size()) return true;
    }
    return false;
  };
  const bool expected = holds(file);
  FUZZ_CHECK(scanner.FileContains(fuzz::ScratchFile(file)) == expected);
  // The search the checks run, for one token among others.
  std::vector<char> buffer;
  const std::vector<std::string_view> tokens{token, "\x01never\x02"};
  FUZZ_CHECK(metrics::maildir::ScanForTokens(fuzz::ScratchFile(file), tokens, buffer).found[0] == expected);
  // A scanner serves a whole check: it must not carry bytes from one file into the next.
  const std::string bodyOnly(body);
  FUZZ_CHECK(scanner.FileContains(fuzz::ScratchFile(bodyOnly)) == holds(bodyOnly));
  return 0;
}
