#include "metrics/maildir/header_block.h"

#include <functional>
#include <vector>

#include "metrics/maildir/file.h"

namespace metrics::maildir {
namespace {

// Feeds the regular file at `path` to `feed` in fixed-size chunks until
// `feed` says it wants no more or the file ends. False when the file can't
// be opened or read (also for a directory or a special file).
bool FeedHeaderBlock(const std::string& path, const std::function<bool(std::string_view)>& feed) {
  MaildirFile file = MaildirFile::Open(path);
  if (!file.Valid()) return false;
  std::vector<char> buffer(16 * 1024);
  for (;;) {
    const long n = file.Read(buffer.data(), buffer.size());
    if (n < 0) return false;
    if (n == 0 || !feed(std::string_view(buffer.data(), static_cast<size_t>(n)))) return true;
  }
}

}  // namespace

std::optional<message::ProbeMailFields> ReadProbeMail(const std::string& path) {
  message::ProbeMailReader reader;
  if (!FeedHeaderBlock(path, [&](std::string_view bytes) { return reader.Feed(bytes); })) return std::nullopt;
  return reader.Finish();
}

std::optional<message::ArrivalFacts> ReadArrivalFacts(const std::string& path, std::string_view authservId) {
  message::ArrivalFactsReader reader{std::string(authservId)};
  if (!FeedHeaderBlock(path, [&](std::string_view bytes) { return reader.Feed(bytes); })) return std::nullopt;
  return reader.Finish();
}

}  // namespace metrics::maildir
