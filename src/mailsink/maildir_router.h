#pragma once
// Delivers each message into the Maildir of each recipient, chosen by the
// address's local part under one root directory: probe+mx1@example.org goes
// to ROOT/probe+mx1/. Lets one sink stand in for many mailboxes, as a
// deployment with a mailbox per probed route has, without a Maildir per
// sink process. Maildirs are created on first delivery.
// Not thread-safe: the sink calls it from its one event-loop thread.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mailsink/maildir_writer.h"
#include "utils/error.h"
#include "utils/result.h"

namespace mailsink {

class MaildirRouter {
 public:
  explicit MaildirRouter(std::filesystem::path root);

  // Creates the root directory (mode 0700) when missing.
  utils::Error Prepare() const;
  // Why `address` can't be delivered to, or nullopt when it can: its local
  // part becomes a directory name, so only letters, digits and "._+-" are
  // taken, at most 64 of them, not starting with a dot.
  static std::optional<std::string> Refusal(std::string_view address);
  // Stores `content` once per distinct recipient; gives where each copy
  // went ("probe/new/NAME", space-separated). Stops at the first failure.
  utils::Result<std::string> Deliver(const std::vector<std::string>& recipients, std::string_view content);

 private:
  utils::Result<MaildirWriter*> writerFor(const std::string& mailbox);

  std::filesystem::path root_;
  std::map<std::string, std::unique_ptr<MaildirWriter>, std::less<>> writers_;
};

}  // namespace mailsink
