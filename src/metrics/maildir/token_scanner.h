#pragma once
// Looks for a probe token in Maildir files without holding a whole file in
// memory: each file is streamed through one fixed buffer, and the last
// (token length - 1) bytes of a chunk are carried over so that a token
// straddling two chunks is still seen. Memory stays at one buffer whatever
// the size of the files. One scanner per check; not thread-safe.

#include <functional>
#include <string>
#include <vector>

namespace metrics::maildir {

class TokenScanner {
 public:
  static constexpr size_t kChunkSize = 64 * 1024;

  explicit TokenScanner(std::string token);
  TokenScanner(const TokenScanner&) = delete;
  TokenScanner& operator=(const TokenScanner&) = delete;

  // True when the regular file at `path` holds the token as a contiguous,
  // case-sensitive byte sequence. A file that can't be opened or read holds
  // nothing.
  bool FileContains(const std::string& path);

 private:
  const std::string token_;
  const std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
  std::vector<char> buffer_;
};

}  // namespace metrics::maildir
