#pragma once
// A mailbox session: one IMAP connection to one mailbox, shared by every
// delivery poller that looks for probes in it.
//
//   Mailbox inbox(executor, settings);
//   Query query{token, {"Junk"}};  // named: g++ 12 mishandles braced temporaries in co_await
//   auto found = co_await inbox.Find(std::move(query), start + lifetime);
//   if (!found)        ... the mailbox could not be searched: found.error()
//   else if (*found)   ... (*found)->folder, (*found)->detectedAt
//   else               ... searched, but nothing came before the deadline
//
// The connection is opened for the first Find, kept open and reused; after a
// failure it is opened again after a back-off (1 s, doubling up to a minute,
// by default). A new find is searched at once in every folder it names; all
// waiting finds are searched again each poll period, and those searched in
// a folder before the server reported new messages there at once, so
// detection follows the server's report by a round trip (Dovecot itself
// reports a message a delivery agent writes into a Maildir about half a
// second after it lands). The watched folder's news comes through IDLE where
// offered, or in any reply. With no finds waiting, the session idles (or
// sends NOOP) to keep the connection alive, re-issuing IDLE within RFC
// 2177's 29 minutes.
//
// Each junk folder gets a connection of its own, opened by the first find
// that names it: a session like the watched folder's, with the junk folder
// as its watched folder (IDLE on it, its searches and removals there, the
// same bounds and back-off), closed once no find has named that folder for
// MailboxOptions::junkQuiet. So a message filed as junk is found as fast as
// one in the watched folder, and the first connection never leaves the
// watched folder for it. A mailbox with N junk folders thus uses up to N + 1
// connections. While a junk folder's connection cannot be opened or fails
// (a server's limit on connections, say), the first connection searches
// that folder too, until the folder's own one has searched cleanly again:
// its news then comes only from servers that offer NOTIFY (RFC 5465): the
// session asks for news of every such junk folder, and a new find whose
// token was drawn after that request and after the folder's last news skips
// its first search there, as nothing can have reached it yet. Without
// NOTIFY such a folder is searched each poll period.
//
// A message found is marked \Deleted and expunged unless the query says not
// to; see ImapClient::Delete for servers without UIDPLUS. Its detection time
// is taken when the search reply names it, before the deletion.
//
// Logs nothing: failures go to MailboxOptions::onError. The password never
// appears in an error text.
//
// Thread-safety: Find and Stop may be called from any thread, by any number
// of callers at once; the session runs on a strand of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/imap/client.h"
#include "utils/error.h"
#include "utils/result.h"

namespace metrics::imap {

struct MailboxOptions {
  std::chrono::steady_clock::duration pollPeriod = std::chrono::seconds(1);
  std::chrono::steady_clock::duration minBackoff = std::chrono::seconds(1);
  std::chrono::steady_clock::duration maxBackoff = std::chrono::minutes(1);
  // Called on the session's strand with each failure (to connect, to log in,
  // to search a folder), not again while the same failure repeats.
  std::function<void(const utils::Error&)> onError;
  // How long a junk folder's own connection stays open while no find names
  // that folder.
  std::chrono::steady_clock::duration junkQuiet = limits::kJunkSessionQuiet;
  // Called on the session's strand each time the server has accepted an
  // IDLE, with the folder idled on (the watched folder, or a junk folder on
  // its own connection): from then on news in that folder reaches the
  // session at once. For debug logs, and for tests that deliver at that
  // moment.
  std::function<void(const std::string& folder)> onIdle;
  // Called on the session's strand when the server's report of new messages
  // in a folder a waiting find names has ended an IDLE, before the search it
  // starts, with the folder idled on: for measuring how soon a detection
  // follows that report.
  std::function<void(const std::string& folder)> onNews;
};

// What one poller looks for.
struct Query {
  std::string token;                     // plain ASCII, as drawn by generateToken
  std::vector<std::string> junkFolders;  // searched besides Settings::folder
  bool disableDeletion = false;
  // When the token was drawn: no message holding it reached a folder before.
  // Lets a junk folder that the server has reported no news of since then
  // go unsearched (see Mailbox); the earliest time, when unknown, never does.
  std::chrono::steady_clock::time_point tokenTime = std::chrono::steady_clock::time_point::min();
};

struct Found {
  std::string folder;  // Settings::folder or one of the junk folders
  std::chrono::steady_clock::time_point detectedAt;
  utils::Error removal;  // why the message could not be removed; empty when it was or was to stay
};

class MailboxSession;

class Mailbox {
 public:
  Mailbox(const boost::asio::any_io_executor& executor, Settings settings, MailboxOptions options = {});
  ~Mailbox();  // Stop()
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Waits until a message whose Subject holds query.token is found in the
  // watched folder or one of the junk folders (then removes it unless told
  // not to), or until `deadline`. At the deadline: nullopt when the last
  // attempt to search succeeded, else that attempt's error. Cancelling the
  // wait (per-operation cancellation) ends the search for this token.
  boost::asio::awaitable<utils::Result<std::optional<Found>>> Find(Query query,
                                                                   std::chrono::steady_clock::time_point deadline);

  // Ends the session: waiting finds fail, the connection logs out. The
  // session ends on its own strand shortly after, within limits::kClose
  // once a step under way has ended.
  void Stop();

 private:
  std::shared_ptr<MailboxSession> session_;
};

}  // namespace metrics::imap
