#pragma once
// One IMAP client session, step by step: open (connect, TLS, greeting,
// capabilities, log in), SELECT, UID SEARCH for a probe's token, delete,
// NOTIFY, IDLE, LOGOUT. A mailbox session (mailbox.h) drives it; tests drive it
// directly.
//
// Errors name the step and carry the server's words, escaped and on one
// line: "imap: LOGIN refused: NO [AUTHENTICATIONFAILED] Authentication
// failed.". The password never appears in one: it is not part of any
// command name, and server text that echoes it has it masked. It is never
// sent in the clear except to localhost, 127.0.0.1 or ::1.
//
// Folder names go on the wire as given (quoted, or as a literal when they are
// not 7-bit). Modified UTF-7, which RFC 3501 asks for non-ASCII folder
// names, is not applied: such a folder must be configured in that form
// ("Entw&APw-rfe"), as the server lists it.
//
// Used from one coroutine at a time on one strand; not thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/imap/capabilities.h"
#include "metrics/imap/command.h"
#include "metrics/imap/connection.h"
#include "metrics/imap/limits.h"
#include "metrics/imap/wakeup.h"
#include "utils/error.h"
#include "utils/result.h"

namespace metrics::imap {

enum class TlsMode {
  Implicit,  // TLS from the first byte, usually port 993
  StartTls,  // the STARTTLS command on a plain connection, usually port 143
};

// Where and as whom a mailbox is read.
struct Settings {
  std::string host;  // a name, an IPv4 address or an IPv6 one (brackets optional)
  int64_t port = 993;
  TlsMode tls = TlsMode::Implicit;
  std::string username;
  std::string password;
  std::string folder = "INBOX";  // where probes arrive; watched with IDLE
};

// "host:port", "[::1]:993": how errors name the server.
std::string ServerAddress(const Settings& settings);

// What a server may send before the client gives up on it.
struct ClientLimits {
  std::size_t searchHits = limits::kMaxSearchHits;
  std::size_t untaggedBytes = limits::kMaxUntaggedBytes;  // per command, and per IDLE
};

class ImapClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ImapClient(boost::asio::any_io_executor executor, ClientLimits limits = {});

  // Bounds every step from now on, besides each step's own limit.
  void SetDeadline(Clock::time_point deadline) { conn_.SetDeadline(deadline); }

  // Connects and logs in. With TlsMode::StartTls a server that does not
  // offer STARTTLS is refused, unless it is localhost, 127.0.0.1 or ::1:
  // there the dialogue goes on in the clear, as nothing leaves the machine.
  // LOGIN, or AUTHENTICATE PLAIN when the server says LOGINDISABLED.
  boost::asio::awaitable<utils::Error> Open(Settings settings);

  // SELECT, read-write. Nothing is selected after a refusal.
  boost::asio::awaitable<utils::Error> Select(const std::string& folder);
  const std::string& Selected() const { return selected_; }

  // UID SEARCH SUBJECT "<token>" in the selected folder: the UIDs of every
  // message whose Subject holds the token (servers compare case-insensitively).
  // More than ClientLimits::searchHits of them fail the search.
  boost::asio::awaitable<utils::Result<std::vector<uint32_t>>> SearchSubject(std::string_view token);

  // Marks the messages \Deleted and expunges them: UID EXPUNGE of just these
  // when the server offers UIDPLUS; otherwise a plain EXPUNGE, which also
  // removes any other message in the folder that someone else marked
  // \Deleted and had not expunged yet.
  boost::asio::awaitable<utils::Error> Delete(const std::vector<uint32_t>& uids);

  // Whether the server offers NOTIFY (RFC 5465).
  bool CanNotify() const { return caps_.Has("NOTIFY"); }
  // NOTIFY SET: new and expunged messages reported for the selected folder
  // (as without NOTIFY) and, as STATUS responses, for each of `folders`
  // while it is not selected. Replaces what an earlier call set. A refusal
  // (a server that cannot watch one of the folders) leaves nothing set.
  boost::asio::awaitable<utils::Error> Notify(const std::vector<std::string>& folders);
  const std::vector<std::string>& Notified() const { return notified_; }

  // Whether the server offers IDLE (RFC 2177).
  bool CanIdle() const { return caps_.Has("IDLE"); }
  // IDLE, up to the server's "+". News counts from here: an EXISTS that
  // comes with the "+" is news, one reported before is not.
  boost::asio::awaitable<utils::Error> BeginIdle();
  // Reads what the server reports while idling, until `wakeup` is due
  // (false) or, with `wakeOnNews`, new messages exist in the selected folder
  // since the IDLE began, or in one of `alsoFolders` since it was last
  // taken (TakeNewsElsewhere) (true). Other news is only noted
  // (NewMessages, TakeNewsElsewhere), so a mailbox that nobody waits on is
  // not woken by it.
  boost::asio::awaitable<utils::Result<bool>> WaitIdle(Wakeup& wakeup, bool wakeOnNews = true,
                                                       const std::vector<std::string>& alsoFolders = {});
  // DONE, and IDLE's tagged reply.
  boost::asio::awaitable<utils::Error> EndIdle();

  boost::asio::awaitable<utils::Error> Noop();

  // Whether the server reported more messages in the selected folder than it
  // had when it was selected, this was last cleared or the IDLE began.
  bool NewMessages() const { return newMessages_; }
  void ClearNewMessages() { newMessages_ = false; }
  // The folders other than the selected one with new messages reported
  // since the last call: by NOTIFY's STATUS responses (a higher UIDNEXT),
  // or while they were selected (an EXISTS not followed by a search before
  // another folder was selected).
  std::set<std::string> TakeNewsElsewhere() { return std::exchange(newsElsewhere_, {}); }

  // LOGOUT when logged in and the connection is intact, then the close;
  // within limits::kClose. Never fails: the session is over either way.
  boost::asio::awaitable<void> Logout();

  bool Usable() const { return conn_.Usable(); }
  bool Encrypted() const { return conn_.Encrypted(); }

 private:
  struct Tagged {
    Response reply;
    bool ok() const { return reply.name == "OK"; }
  };
  boost::asio::awaitable<utils::Result<Tagged>> exchange(const Command& command);
  boost::asio::awaitable<utils::Result<Tagged>> awaitTagged(const std::string& tag, std::string_view name);
  // Reads up to the server's "+" (nullopt), or to the tagged reply that ends
  // the command `tag` before it could go on.
  boost::asio::awaitable<utils::Result<std::optional<Tagged>>> awaitGoAhead(const std::string& tag,
                                                                            std::string_view name);
  boost::asio::awaitable<utils::Result<Tagged>> authenticatePlain(bool initialResponse);
  boost::asio::awaitable<utils::Error> greeting();
  boost::asio::awaitable<utils::Error> startTls();
  boost::asio::awaitable<utils::Error> logIn();
  boost::asio::awaitable<utils::Error> refreshCapabilities();
  // Notes what an untagged response tells: capabilities, new messages,
  // SEARCH hits, STATUS of a folder under NOTIFY, BYE. Fails the connection once the untagged responses of
  // the current command pass ClientLimits::untaggedBytes.
  utils::Error observe(const Response& response);
  void observeStatus(const Response& response);
  // A new command (or IDLE) begins: its untagged responses count from zero.
  void beginCommand(std::string_view name);
  utils::Error refused(std::string_view step, const Response& reply) const;
  std::string mask(std::string text) const;
  std::string nextTag();

  ImapConnection conn_;
  ClientLimits limits_;
  Settings settings_;
  std::string host_;  // the dialled host, without brackets
  Capabilities caps_;
  bool preauth_ = false;
  bool loggedIn_ = false;
  std::string selected_;
  std::string bye_;  // the text of the server's BYE, once it said it
  uint32_t exists_ = 0;
  bool newMessages_ = false;
  std::vector<std::string> notified_;        // the folders NOTIFY reports on, besides the selected one
  std::map<std::string, uint32_t> uidNext_;  // of each of them, as last reported
  std::set<std::string> newsElsewhere_;
  std::vector<uint32_t> hits_;  // of the current SEARCH, at most ClientLimits::searchHits
  std::string searchError_;     // a SEARCH response that could not be read
  std::string idleTag_;
  std::string command_;            // the command running, for errors
  std::size_t untaggedBytes_ = 0;  // of its untagged responses
  uint64_t tags_ = 0;
};

}  // namespace metrics::imap
