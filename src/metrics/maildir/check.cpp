#include "metrics/maildir/check.h"

#include <memory>

#include "metrics/maildir/shared_check.h"
#include "utils/path.h"

namespace metrics::maildir {

std::string checkLine(std::string_view maildir, std::string_view token, const std::vector<std::string>& files,
                      std::optional<size_t> olderInCur) {
  // Built in one exactly sized string: with thousands of files the line is
  // the largest thing a check holds.
  constexpr std::string_view kHead = "Checking maildir: ", kToken = ", token: ", kFiles = ", files: [";
  constexpr std::string_view kOlder = ", older files in cur: ";
  const std::string older = olderInCur ? std::to_string(*olderInCur) : std::string();
  size_t size = kHead.size() + maildir.size() + kToken.size() + token.size() + kFiles.size() + 1;
  if (olderInCur) size += kOlder.size() + older.size();
  for (const std::string& f : files) size += f.size() + 1;
  std::string line;
  line.reserve(size);
  line.append(kHead).append(maildir).append(kToken).append(token).append(kFiles);
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line.append(files[i]);
  }
  line.push_back(']');
  if (olderInCur) line.append(kOlder).append(older);
  return line;
}

std::optional<Found> checkMaildir(const std::string& maildir, const std::string& token, bool disableDeletion) {
  // A shared check of its own, with no one to share it with: one pass, as a
  // poller's check would be.
  SharedCheck check(utils::JoinPath(maildir, "new"));
  const std::shared_ptr<CheckTicket> ticket = check.Enqueue({.maildir = maildir,
                                                             .token = token,
                                                             .tokenTime = std::chrono::steady_clock::now(),
                                                             .disableDeletion = disableDeletion});
  return check.Serve(*ticket);
}

}  // namespace metrics::maildir
