/*
 * Checks that a token is found in a file larger than one chunk, wherever it lies relative to the
 * chunk boundaries.
 */
#include "metrics/maildir/token_scanner.h"

#include <gtest/gtest.h>

#include <string>

#include "support/process.h"

namespace {

using testsupport::TempDir;

const std::string kToken = "Abc123def456GHI789jkl012MNO345pqr678STU9";

TEST(TokenScanner, FindsTheTokenAcrossChunkBoundaries) {
  TempDir dir;
  constexpr size_t kChunk = metrics::maildir::TokenScanner::kChunkSize;
  const size_t size = 3 * kChunk + 100;
  struct Case {
    size_t at;  // where the token starts; npos: absent
  } cases[] = {{0},      {kChunk - kToken.size()}, {kChunk - 20},          {kChunk - 1},
               {kChunk}, {2 * kChunk - 39},        {size - kToken.size()}, {std::string::npos}};
  // The token has 40 characters: starting at kChunk - 1 leaves one before the first boundary and
  // 39 after it, while 2 * kChunk - 39 leaves only the last one beyond the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    std::string content(size, 'x');
    if (c.at != std::string::npos) content.replace(c.at, kToken.size(), kToken);
    dir.Write("big", content);
    metrics::maildir::TokenScanner scanner(kToken);
    EXPECT_EQ(scanner.FileContains(dir.File("big")), c.at != std::string::npos);
  }
}

}  // namespace
