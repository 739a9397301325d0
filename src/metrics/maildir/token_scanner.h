#pragma once
// Looks for a probe token in Maildir files without holding a whole file in
// memory: each file is streamed through one fixed buffer, and the last
// (token length - 1) bytes of a chunk are carried over so that a token
// straddling two chunks is still seen. Memory stays at one buffer whatever
// the size of the files. One scanner per check; not thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/maildir/file.h"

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

// What one read of a file for several tokens at once found.
struct FileScan {
  bool opened = false;                          // a regular file that could be opened
  bool readInFull = false;                      // read to its end without an error
  std::vector<bool> found;                      // per token, in the order given
  std::optional<FileStamp> before, after;       // the open file's stamp around the read
  std::chrono::system_clock::time_point began;  // just before the stamp `before`
  uint64_t bytesRead = 0;
};

// Reads the regular file at `path` once, in chunks of `buffer`, looking for
// every token of `tokens` (each a contiguous, case-sensitive byte sequence;
// the empty one is in every file). Stops early once all are found, so then
// the file is not read in full. `buffer` is the caller's, reused between
// files; it is grown to fit the longest token twice.
FileScan ScanForTokens(const std::string& path, const std::vector<std::string_view>& tokens, std::vector<char>& buffer);

}  // namespace metrics::maildir
