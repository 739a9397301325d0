#pragma once
// A scripted IMAP server for tests on a kernel-chosen loopback port, in the
// clear (clients may log in unencrypted to 127.0.0.1), on a thread of its
// own with blocking sockets, each connection on a thread of its own.
// It plays a small mailbox: CAPABILITY, LOGIN, SELECT, UID SEARCH, UID
// STORE, EXPUNGE, UID EXPUNGE, NOOP, IDLE and DONE, LOGOUT; anything else
// gets a tagged OK. A test makes it busy or hostile: what precedes the
// tagged OK of every UID SEARCH, bytes pushed to the client at any moment
// (an EXISTS during IDLE), an endless stream of one line after a command,
// a limit on connections at once.
// Thread-safe accessors.
//
//   ScriptedImapServer server({.searchReply = "* SEARCH 7"});
//   ... a client logs in to 127.0.0.1:server.port() ...
//   server.Push("* 4 EXISTS\r\n");
//   EXPECT_LE(server.Count("IDLE"), 2u);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ImapServerScript {
  std::string capabilities = "IMAP4rev1 IDLE UIDPLUS";
  // Sent before the tagged OK of each UID SEARCH, CR LF added; "* SEARCH"
  // when empty.
  std::string searchReply{};
  // Used first, one per UID SEARCH, before `searchReply`.
  std::vector<std::string> searchReplies{};
  // After the command named here ("UID SEARCH", or "IDLE" once its "+" is
  // sent) the server writes `floodLine` (CR LF added) again and again,
  // `floodBytes` in all, or until the client goes, then goes on as usual.
  std::string floodAfter{};
  std::string floodLine{};
  std::size_t floodBytes = 0;
  // A LOGIN while more connections than this are open is answered with a
  // BYE and the connection closed, as Dovecot does at its limit.
  std::size_t maxConnections = std::numeric_limits<std::size_t>::max();
};

class ScriptedImapServer {
 public:
  explicit ScriptedImapServer(ImapServerScript script = {});
  ~ScriptedImapServer();  // closes every socket and waits for the thread
  ScriptedImapServer(const ScriptedImapServer&) = delete;
  ScriptedImapServer& operator=(const ScriptedImapServer&) = delete;

  uint16_t port() const { return port_; }

  // Sends `bytes` as they are to the oldest connection still open, or to
  // the next one to connect.
  void Push(std::string bytes);
  // Sends `bytes` to one connection: 0 is the first accepted, 1 the second...
  void PushOn(std::size_t connection, std::string bytes);
  // Client lines (without CR LF) whose command, after the tag, starts with
  // `command` ("IDLE", "UID SEARCH"); "DONE" counts the lines "DONE".
  std::size_t Count(const std::string& command) const;
  // The same on one connection: 0 is the first accepted, 1 the second...
  std::size_t CountOn(std::size_t connection, const std::string& command) const;
  // Connections accepted so far.
  std::size_t Connections() const;
  // Bytes of flood written so far.
  std::size_t Flooded() const;

 private:
  std::size_t count(const std::string& command, std::optional<std::size_t> connection) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace testsupport
