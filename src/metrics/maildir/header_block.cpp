#include "metrics/maildir/header_block.h"

#include <algorithm>
#include <string_view>

#include "metrics/maildir/file.h"

namespace metrics::maildir {
namespace {

// End of the header block in `data` (just past its empty line), or npos;
// the empty line is looked for from `from` on.
size_t headerEnd(std::string_view data, size_t from) {
  if (data.starts_with("\n")) return 1;
  if (data.starts_with("\r\n")) return 2;
  size_t lf = data.find("\n\n", from);
  size_t crlf = data.find("\n\r\n", from);
  size_t end = std::min(lf == std::string::npos ? lf : lf + 2, crlf == std::string::npos ? crlf : crlf + 3);
  return end;
}

}  // namespace

std::optional<std::string> ReadHeaderBlock(const std::string& path, size_t cap) {
  MaildirFile file = MaildirFile::Open(path);
  if (!file.Valid()) return std::nullopt;
  constexpr size_t kStep = 4096;
  std::string data;
  while (data.size() < cap) {
    const size_t before = data.size();
    data.resize(std::min(cap, before + kStep));
    long n = file.Read(data.data() + before, data.size() - before);
    if (n < 0) return std::nullopt;
    data.resize(before + static_cast<size_t>(n));
    // The empty line may straddle two reads; look a little back.
    size_t end = headerEnd(data, before >= 2 ? before - 2 : 0);
    if (end != std::string::npos) {
      data.resize(end);
      return data;
    }
    if (n == 0) return data;
  }
  // Cut short: keep only whole lines so no value is taken half-read.
  size_t lastLf = data.rfind('\n');
  data.resize(lastLf == std::string::npos ? 0 : lastLf + 1);
  return data;
}

}  // namespace metrics::maildir
