/*
 * Searches files for tokens through one sliding buffer, either for a single token with a prepared
 * searcher or for several in one pass. Both loops read a chunk behind the bytes kept from the last
 * one, search the whole window, then move its tail to the front. The pass for several tokens also
 * takes the stamps and the read-in-full flag by which a caller can tell whether the result may be
 * remembered.
 */
#include "metrics/maildir/token_scanner.h"

#include <algorithm>
#include <cstring>

#include "metrics/maildir/file.h"

namespace metrics::maildir {

// The searcher holds iterators into token_, so token_ must be initialised first and never move.
TokenScanner::TokenScanner(std::string token)
    : token_(std::move(token)),
      searcher_(token_.begin(), token_.end()),
      buffer_(std::max(kChunkSize, 2 * token_.size())) {}

bool TokenScanner::FileContains(const std::string& path) {
  MaildirFile file = MaildirFile::Open(path);
  if (!file.Valid()) return false;
  if (token_.empty()) return true;  // the empty sequence occurs in every file

  const size_t overlap = token_.size() - 1;
  char* const buf = buffer_.data();
  size_t kept = 0;
  for (;;) {
    long n = file.Read(buf + kept, buffer_.size() - kept);
    if (n <= 0) return false;
    const size_t filled = kept + static_cast<size_t>(n);
    if (std::search(buf, buf + filled, searcher_) != buf + filled) return true;
    // For a 6-byte token 5 bytes are kept: if "abc" ends one chunk and "def" starts the next, the
    // window still holds "abcdef".
    kept = std::min(overlap, filled);
    std::memmove(buf, buf + filled - kept, kept);
  }
}

FileScan ScanForTokens(const std::string& path, const std::vector<std::string_view>& tokens,
                       std::vector<char>& buffer) {
  FileScan scan;
  scan.found.assign(tokens.size(), false);
  MaildirFile file = MaildirFile::Open(path);
  if (!file.Valid()) return scan;
  scan.opened = true;
  scan.began = std::chrono::system_clock::now();
  scan.before = file.Stamp();

  size_t longest = 0, left = tokens.size();
  for (size_t i = 0; i < tokens.size(); ++i) {
    longest = std::max(longest, tokens[i].size());
    if (tokens[i].empty()) scan.found[i] = true, --left;
  }
  // Also leaves when no tokens were given, so longest is at least 1 below and longest - 1 cannot
  // wrap around.
  if (left == 0) return scan;
  // Twice the longest token leaves room to read after the kept bytes; a full buffer would ask for
  // 0 bytes, which looks like the end of the file.
  if (buffer.size() < std::max(TokenScanner::kChunkSize, 2 * longest))
    buffer.resize(std::max(TokenScanner::kChunkSize, 2 * longest));

  // Each chunk keeps the last (longest - 1) bytes of the one before, so a
  // token across two reads is still whole in one window.
  const size_t overlap = longest - 1;
  char* const buf = buffer.data();
  size_t kept = 0;
  for (;;) {
    long n = file.Read(buf + kept, buffer.size() - kept);
    if (n < 0) return scan;
    if (n == 0) break;
    scan.bytesRead += static_cast<uint64_t>(n);
    const size_t filled = kept + static_cast<size_t>(n);
    const std::string_view window(buf, filled);
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (scan.found[i] || window.find(tokens[i]) == std::string_view::npos) continue;
      scan.found[i] = true;
      // Leaves readInFull false and after unset, since the rest of the file was not seen.
      if (--left == 0) return scan;
    }
    kept = std::min(overlap, filled);
    std::memmove(buf, buf + filled - kept, kept);
  }
  scan.after = file.Stamp();
  scan.readInFull = true;
  return scan;
}

}  // namespace metrics::maildir
