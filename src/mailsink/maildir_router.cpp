/*
 * Sorts one message's recipients into mailbox directories under a single root and stores one copy
 * per distinct local part. Deliver vets the addresses through Refusal, then asks writerFor for
 * each mailbox's writer, which is made on first use and kept for later messages. Prepare has to
 * succeed first, because a mailbox directory can only be created inside an existing root.
 */
#include "mailsink/maildir_router.h"

#include <fmt/format.h>

#include <set>

namespace mailsink {
using utils::Error;

namespace {

constexpr std::size_t kMaxLocalPart = 64;  // RFC 5321's limit

// Cuts at the last '@', so "a@b@host" gives "a@b", which Refusal then rejects for its '@'. An
// address without '@' counts as a local part as a whole.
std::string_view localPart(std::string_view address) {
  const std::size_t at = address.rfind('@');
  return at == std::string_view::npos ? address : address.substr(0, at);
}

bool usableChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '+' || c == '-';
}

}  // namespace

MaildirRouter::MaildirRouter(std::filesystem::path root) : root_(std::move(root)) {}

Error MaildirRouter::Prepare() const { return MakeDirectory(root_); }

std::optional<std::string> MaildirRouter::Refusal(std::string_view address) {
  const std::string_view local = localPart(address);
  if (local.empty()) return "an empty local part names no Maildir";
  if (local.size() > kMaxLocalPart) return fmt::format("a local part longer than {} characters", kMaxLocalPart);
  if (local.front() == '.') return "a local part starting with a dot names no Maildir";
  for (char c : local)
    if (!usableChar(c)) return "a local part with characters other than letters, digits and ._+- names no Maildir";
  return std::nullopt;
}

// A writer enters the map only after its Prepare succeeded, so a failed creation is tried again at
// the next delivery. The map keeps ownership of the returned pointer.
utils::Result<MaildirWriter*> MaildirRouter::writerFor(const std::string& mailbox) {
  if (auto it = writers_.find(mailbox); it != writers_.end()) return it->second.get();
  auto writer = std::make_unique<MaildirWriter>(root_ / mailbox);
  if (Error e = writer->Prepare()) return e;
  return writers_.emplace(mailbox, std::move(writer)).first->second.get();
}

utils::Result<std::string> MaildirRouter::Deliver(const std::vector<std::string>& recipients,
                                                  std::string_view content) {
  std::set<std::string> mailboxes;
  for (const std::string& r : recipients) {
    // The session refuses such recipients; a caller that skipped it must not
    // reach outside the root.
    if (std::optional<std::string> why = Refusal(r)) return Error(*why);
    mailboxes.emplace(localPart(r));
  }
  std::string where;
  for (const std::string& mailbox : mailboxes) {
    utils::Result<MaildirWriter*> writer = writerFor(mailbox);
    if (!writer) return writer.error();
    utils::Result<std::string> name = (*writer)->Deliver(content);
    if (!name) return name.error();
    where += (where.empty() ? "" : " ") + mailbox + "/new/" + *name;
  }
  return where;
}

}  // namespace mailsink
