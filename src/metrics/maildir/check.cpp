#include "metrics/maildir/check.h"

#include <unistd.h>

#include "logger/std_logger.h"
#include "metrics/maildir/listing.h"
#include "utils/path.h"
#include "metrics/maildir/token_scanner.h"

namespace metrics::maildir {

std::string checkLine(std::string_view maildir, std::string_view token,
                      const std::vector<std::string>& files) {
  // Built in one exactly sized string: with thousands of files the line is
  // the largest thing a check holds.
  constexpr std::string_view kHead = "Checking maildir: ", kToken = ", token: ", kFiles = ", files: [";
  size_t size = kHead.size() + maildir.size() + kToken.size() + token.size() + kFiles.size() + 1;
  for (const std::string& f : files) size += f.size() + 1;
  std::string line;
  line.reserve(size);
  line.append(kHead).append(maildir).append(kToken).append(token).append(kFiles);
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line.append(files[i]);
  }
  line.push_back(']');
  return line;
}

std::optional<Found> checkMaildir(const std::string& maildir, const std::string& token, bool disableDeletion) {
  const std::vector<std::string> files = ListEntries(utils::JoinPath(maildir, "new"));
  logger::PrintLine(checkLine(maildir, token, files));

  TokenScanner scanner(token);
  for (const std::string& file : files) {
    if (!scanner.FileContains(file)) continue;
    const auto detected = std::chrono::steady_clock::now();
    // Another poller of the same Maildir may have removed it first; the
    // detection stands either way.
    if (!disableDeletion) ::unlink(file.c_str());
    return Found{.at = detected, .arrival = std::nullopt};
  }
  return std::nullopt;
}

}  // namespace metrics::maildir
