#pragma once
// Delivers messages into one Maildir the way a local delivery agent does:
// the file is written and synced under tmp/, then renamed into new/, so a
// reader of new/ never sees a partial message. Safe to use from several
// threads: names are unique per process, host and delivery.

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/result.h"

namespace mailsink {

// Creates `dir` (mode 0700) when missing; an error when it can't be made or
// is something other than a directory.
utils::Error MakeDirectory(const std::filesystem::path& dir);

class MaildirWriter {
 public:
  explicit MaildirWriter(std::filesystem::path root);

  // Creates the Maildir and its tmp/, new/ and cur/ (mode 0700) when missing.
  utils::Error Prepare() const;
  // Stores `content`; gives the file's name under new/.
  utils::Result<std::string> Deliver(std::string_view content);

  const std::filesystem::path& Root() const { return root_; }

 private:
  std::string uniqueName();

  std::filesystem::path root_;
  std::string host_;
  std::atomic<unsigned long> deliveries_{0};
};

}  // namespace mailsink
