/*
 * Keeps one session per distinct mailbox in a map guarded by a mutex. Add groups the servers that
 * share a key and creates a session for each key not yet in the map; For builds the key in the
 * same way to find that session again.
 */
#include "metrics/imap_mailboxes.h"

#include <fmt/format.h>

#include "logger/std_logger.h"

namespace metrics {

imap::Settings ImapSettingsOf(const ImapConfig& imap) {
  return {.host = imap.Host,
          .port = imap.Port,
          .tls = ParseImapTls(imap.Tls).value_or(imap::TlsMode::Implicit),
          .username = imap.Username,
          .password = imap.Password,
          .folder = imap.Folder};
}

std::string ImapMailboxName(const imap::Settings& settings) {
  return fmt::format("IMAP mailbox {}@{}/{}", settings.username, imap::ServerAddress(settings), settings.folder);
}

ImapMailboxes::Key ImapMailboxes::keyOf(const imap::Settings& s) {
  // A setting left out here does not tell mailboxes apart: entries differing only in it share the
  // session made first.
  return {s.host, s.port, s.tls, s.username, s.password, s.folder};
}

ImapMailboxes::ImapMailboxes(const boost::asio::any_io_executor& executor, const std::vector<ServerConfig>& servers,
                             imap::MailboxOptions options)
    : executor_(executor), options_(std::move(options)) {
  Add(servers);
}

void ImapMailboxes::Add(const std::vector<ServerConfig>& servers) {
  // Held to the end, so that two concurrent calls cannot both find a mailbox missing and create it
  // twice.
  std::lock_guard lock(mu_);
  // First the servers of each mailbox, so that its error line names them all.
  std::map<Key, std::vector<std::string>> users;
  std::map<Key, imap::Settings> settings;
  for (const ServerConfig& server : servers) {
    if (!server.Imap) continue;
    imap::Settings s = ImapSettingsOf(*server.Imap);
    const Key key = keyOf(s);
    if (mailboxes_.contains(key)) continue;
    users[key].push_back(server.Name);
    settings.emplace(key, std::move(s));
  }
  for (auto& [key, s] : settings) {
    imap::MailboxOptions o = options_;
    // Built before `s` is moved into the session below.
    const std::string prefix = fmt::format("{} (config: {})", ImapMailboxName(s), fmt::join(users[key], ", "));
    auto onError = options_.onError;
    // Both captures are copies, because the handler outlives this call.
    o.onError = [prefix, onError](const utils::Error& error) {
      logger::Printf("{}: {}", prefix, error.Text());
      if (onError) onError(error);
    };
    mailboxes_.emplace(key, std::make_shared<imap::Mailbox>(executor_, std::move(s), std::move(o)));
  }
}

ImapMailboxes::~ImapMailboxes() { Stop(); }

std::shared_ptr<imap::Mailbox> ImapMailboxes::For(const ServerConfig& server) const {
  if (!server.Imap) return nullptr;
  std::lock_guard lock(mu_);
  const auto it = mailboxes_.find(keyOf(ImapSettingsOf(*server.Imap)));
  return it == mailboxes_.end() ? nullptr : it->second;
}

void ImapMailboxes::Stop() {
  std::lock_guard lock(mu_);
  // The entries stay in the map, so For still returns the stopped sessions and Add does not
  // replace them.
  for (const auto& [key, mailbox] : mailboxes_) mailbox->Stop();
}

}  // namespace metrics
