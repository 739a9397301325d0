/*
 * Makes one check of a Maildir for one token: lists "new", logs the listing, then scans the files
 * in listed order up to the first that holds the token. That file is removed unless deletion is
 * disabled, and the time it was found is returned.
 */
#include "metrics/maildir_check.h"

#include <fmt/format.h>
#include <unistd.h>

#include "logger/std_logger.h"
#include "metrics/maildir_listing.h"
#include "metrics/maildir_path.h"
#include "metrics/maildir_token_scanner.h"

namespace metrics {

std::string checkLine(std::string_view maildir, std::string_view token,
                      const std::vector<std::string>& files) {
  return fmt::format("Checking maildir: {}, token: {}, files: [{}]", maildir, token,
                     fmt::join(files, " "));
}

std::optional<DetectionTime> checkMaildir(const std::string& maildir, const std::string& token,
                                          bool disableDeletion) {
  const std::vector<std::string> files = ListEntries(JoinPath(maildir, "new"));
  logger::PrintLine(checkLine(maildir, token, files));

  TokenScanner scanner(token);
  for (const std::string& file : files) {
    if (!scanner.FileContains(file)) continue;
    // Taken before the removal, so a slow unlink does not count towards the delivery time.
    const DetectionTime detected = std::chrono::steady_clock::now();
    // Another poller of the same Maildir may have removed it first; the
    // detection stands either way.
    if (!disableDeletion) ::unlink(file.c_str());
    return detected;
  }
  return std::nullopt;
}

}  // namespace metrics
