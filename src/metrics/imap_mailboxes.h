#pragma once
// The IMAP mailboxes that servers with an `imap` block are probed through:
// one mailbox session (imap/mailbox.h) per distinct mailbox, shared by every
// server that names it and by all their delivery pollers, so a mailbox is
// read over one connection however many probes wait in it.
//
// Two entries name the same mailbox when host, port, TLS mode, user name,
// password and folder are all equal. The password is part of the key only so
// that a second entry with another one is not silently served by the
// first's login; it never appears in a log line.
//
// Thread-safety: every member may be called from any thread; the sessions
// themselves may be used from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "metrics/config.h"
#include "metrics/imap/mailbox.h"

namespace metrics {

// What the mailbox session needs of an `imap` block. ValidateConfig has
// refused a `tls` that names no mode.
imap::Settings ImapSettingsOf(const ImapConfig& imap);

// "IMAP mailbox probe@imap.example.com:993/INBOX": how log lines name a
// mailbox, without its password.
std::string ImapMailboxName(const imap::Settings& settings);

class ImapMailboxes {
 public:
  // A session for each distinct mailbox of `servers`, started on `executor`.
  // Each logs its failures as "<mailbox name> (config: a, b): <error>", once
  // per failure until it ends.
  ImapMailboxes(const boost::asio::any_io_executor& executor, const std::vector<ServerConfig>& servers,
                imap::MailboxOptions options = {});
  ~ImapMailboxes();  // Stop()
  ImapMailboxes(const ImapMailboxes&) = delete;
  ImapMailboxes& operator=(const ImapMailboxes&) = delete;

  // Starts a session for each mailbox of `servers` that has none yet (a
  // reload named it). Sessions no server names any more stay until Stop.
  void Add(const std::vector<ServerConfig>& servers);

  // The session of the server's mailbox; null for a server without `imap`
  // (or one that was not among `servers`).
  std::shared_ptr<imap::Mailbox> For(const ServerConfig& server) const;

  // Ends every session: finds still waiting fail, connections log out.
  void Stop();

 private:
  using Key = std::tuple<std::string, int64_t, imap::TlsMode, std::string, std::string, std::string>;
  static Key keyOf(const imap::Settings& settings);

  const boost::asio::any_io_executor executor_;
  const imap::MailboxOptions options_;
  mutable std::mutex mu_;
  std::map<Key, std::shared_ptr<imap::Mailbox>> mailboxes_;  // guarded by mu_
};

}  // namespace metrics
