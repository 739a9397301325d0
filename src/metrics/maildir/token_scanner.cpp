#include "metrics/maildir/token_scanner.h"

#include <algorithm>
#include <cstring>

#include "metrics/maildir/file.h"

namespace metrics::maildir {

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
    kept = std::min(overlap, filled);
    std::memmove(buf, buf + filled - kept, kept);
  }
}

}  // namespace metrics::maildir
