/*
 * Plays a scripted IMAP mailbox to real clients on loopback. An accept thread gives each client a
 * Connection and a thread that polls the socket beside an eventfd, so bytes pushed by a test go
 * out even while the client is silent. Client lines are logged and then answered in order of
 * arrival. The script is fixed before the first thread starts and is read without a lock; the line
 * log, the connection list and the pushed bytes are guarded by one mutex.
 */
#include "support/imap_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace testsupport {

namespace {

// Writes all of `bytes`; false once the client has gone.
bool Send(int fd, std::string_view bytes) {
  // The kernel may take only part of a large write, so the loop drops what was sent and goes on.
  // MSG_NOSIGNAL turns a write to a closed peer into an error, where a SIGPIPE would end the test
  // process.
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Adds one to the eventfd's counter, which makes it readable until serve() reads it; several rings
// before that read merge into one wake.
void Ring(int wake) {
  const uint64_t one = 1;
  (void)!write(wake, &one, sizeof one);
}

}  // namespace

struct ScriptedImapServer::Impl {
  // One client connection, served on a thread of its own.
  struct Connection {
    std::size_t index = 0;  // in accept order, from 0
    int fd = -1;
    int wake = -1;        // rung by Push and by the destructor
    std::string pushed;   // under Impl::mu
    bool open = true;     // likewise
    std::string idleTag;  // on the connection's thread only
    std::thread thread;
  };

  explicit Impl(ImapServerScript s) : script(std::move(s)) {}

  // Repeats the flood line until the byte budget is used up, the client goes or the server stops;
  // false means the client has gone. The budget is shared by all connections through `flooded`.
  bool flood(int fd) {
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += script.floodLine + "\r\n";
    while (flooded < script.floodBytes && !stopping) {
      // Whole lines only, so the reply after the flood reads as it should.
      const std::size_t line = script.floodLine.size() + 2;
      // Rounds the rest down to whole lines. With a 28-character line (30 with CR LF) and
      // floodBytes 100, n is 90; then 10 / 30 gives 0 and the loop ends with 10 bytes unsent.
      const std::size_t n = std::min(chunk.size(), (script.floodBytes - flooded) / line * line);
      if (n == 0) break;
      if (!Send(fd, std::string_view(chunk).substr(0, n))) return false;
      flooded += n;
    }
    return true;
  }

  // The counter spans all connections, so the scripted replies are handed out in the order the
  // searches come in. With two entries in searchReplies, the third search gets searchReply.
  std::string nextSearchReply() {
    std::lock_guard lock(mu);
    std::string reply = script.searchReply.empty() ? "* SEARCH" : script.searchReply;
    if (searches < script.searchReplies.size()) reply = script.searchReplies[searches];
    ++searches;
    return reply;
  }

  // Whether more connections than the script allows are open.
  bool overLimit() const {
    // The asking connection counts too, as it is open from its creation. With maxConnections 1, a
    // LOGIN while two are open gives 2 > 1 and is refused.
    std::lock_guard lock(mu);
    std::size_t open = 0;
    for (const auto& c : connections) open += c->open ? 1 : 0;
    return open > script.maxConnections;
  }

  // Answers one client line; false once the connection is over.
  bool answer(Connection& conn, const std::string& line) {
    const int fd = conn.fd;
    {
      // Logged before any reply goes out, so a test whose client has seen the reply will find the
      // line in Count().
      std::lock_guard lock(mu);
      lines.emplace_back(conn.index, line);
    }
    // DONE carries no tag of its own; it completes the IDLE whose tag was kept in idleTag.
    if (line == "DONE") return Send(fd, conn.idleTag + " OK Idle completed.\r\n");
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) return Send(fd, "* BAD no tag\r\n");
    const std::string tag = line.substr(0, blank);
    const std::string command = line.substr(blank + 1);
    // A case-sensitive prefix match: "UID SEARCH ALL" is a "UID SEARCH".
    const auto is = [&](std::string_view name) { return command.rfind(name, 0) == 0; };
    const bool flooding = !script.floodAfter.empty() && is(script.floodAfter);
    if (is("CAPABILITY")) return Send(fd, "* CAPABILITY " + script.capabilities + "\r\n" + tag + " OK done\r\n");
    if (is("LOGIN")) {
      // As Dovecot does at its limit: the login is taken, then the session ends.
      if (overLimit()) {
        Send(fd, "* BYE Maximum number of connections from user+IP exceeded\r\n");
        return false;
      }
      return Send(fd, tag + " OK [CAPABILITY " + script.capabilities + "] Logged in\r\n");
    }
    if (is("SELECT")) return Send(fd, "* 1 EXISTS\r\n* 0 RECENT\r\n" + tag + " OK [READ-WRITE] Select completed\r\n");
    if (is("UID SEARCH")) {
      // The flood comes before the search reply, so the client has to get through it to reach its
      // tagged OK.
      if (flooding && !flood(fd)) return false;
      return Send(fd, nextSearchReply() + "\r\n" + tag + " OK done\r\n");
    }
    if (is("IDLE")) {
      // Kept before the "+" is sent, since the client may answer that with DONE at once.
      conn.idleTag = tag;
      if (!Send(fd, "+ idling\r\n")) return false;
      return !flooding || flood(fd);
    }
    if (is("LOGOUT")) {
      Send(fd, "* BYE\r\n" + tag + " OK Logout completed.\r\n");
      return false;
    }
    return Send(fd, tag + " OK done\r\n");
  }

  void serve(Connection& conn) {
    const int fd = conn.fd;
    if (!Send(fd, "* OK [CAPABILITY " + script.capabilities + "] ready\r\n")) return;
    std::string buffer;
    for (;;) {
      // No timeout is needed: client data, a push and the destructor each make one of the two
      // descriptors readable.
      pollfd fds[2] = {{fd, POLLIN, 0}, {conn.wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) return;
      if (stopping) return;
      if (fds[1].revents & POLLIN) {
        // The counter is reset before the pushed bytes are taken. A push landing between the two
        // steps is sent now and causes one more, empty wake; in the reverse order its ring could
        // be swallowed and its bytes left waiting.
        uint64_t n;
        (void)!read(conn.wake, &n, sizeof n);
        std::string out;
        {
          std::lock_guard lock(mu);
          out.swap(conn.pushed);
        }
        if (!Send(fd, out)) return;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        buffer.append(buf, static_cast<std::size_t>(n));
        // One read may hold several lines or part of one. Complete lines are answered in turn and
        // the remainder stays in `buffer` for the next read.
        for (std::size_t eol; (eol = buffer.find("\r\n")) != std::string::npos;) {
          const std::string line = buffer.substr(0, eol);
          buffer.erase(0, eol + 2);
          if (!answer(conn, line)) return;
        }
      }
    }
  }

  void run() {
    for (;;) {
      // The destructor's shutdown of the listener ends the accept.
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Checked before the result of accept4, as a client may have got in just as the server was
      // stopping.
      if (stopping) {
        if (fd >= 0) close(fd);
        return;
      }
      if (fd < 0) continue;
      auto conn = std::make_unique<Connection>();
      conn->fd = fd;
      conn->wake = eventfd(0, EFD_CLOEXEC);
      // The reference stays valid when the vector grows, because only the unique_ptr moves and not
      // the Connection.
      Connection& c = *conn;
      {
        std::lock_guard lock(mu);
        c.index = connections.size();
        // Pushes made while no client was connected go to this one.
        c.pushed.swap(unclaimed);
        if (!c.pushed.empty()) Ring(c.wake);
        connections.push_back(std::move(conn));
      }
      c.thread = std::thread([this, &c] {
        serve(c);
        std::lock_guard lock(mu);
        // From here Push() passes over this connection. The socket is only shut down; its
        // descriptor is closed in the destructor, which still uses the number until then.
        c.open = false;
        shutdown(c.fd, SHUT_RDWR);
      });
    }
  }

  ImapServerScript script;
  int listener = -1;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> flooded{0};
  mutable std::mutex mu;
  std::size_t searches = 0;
  std::vector<std::pair<std::size_t, std::string>> lines;  // connection, line
  std::vector<std::unique_ptr<Connection>> connections;
  std::string unclaimed;  // pushed while no connection was open
  std::thread thread;
};

ScriptedImapServer::ScriptedImapServer(ImapServerScript script) : impl_(std::make_unique<Impl>(std::move(script))) {
  impl_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still 0, so bind lets the kernel choose one and getsockname reads it
  // back.
  socklen_t size = sizeof addr;
  if (impl_->listener < 0 || bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listener, 8) != 0 || getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    throw std::runtime_error("scripted imap server: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

ScriptedImapServer::~ScriptedImapServer() {
  // Set before the shutdown, so that the accept thread sees it as soon as accept4 returns.
  impl_->stopping = true;
  shutdown(impl_->listener, SHUT_RDWR);
  impl_->thread.join();
  // No new connection now; each one's wake ends its poll, the shutdown a
  // flood blocked writing.
  for (const auto& conn : impl_->connections) {
    Ring(conn->wake);
    shutdown(conn->fd, SHUT_RDWR);
  }
  // `mu` is not held here: each connection thread takes it on its way out, and joining under it
  // would deadlock. The list no longer changes once the accept thread is joined.
  for (const auto& conn : impl_->connections) {
    conn->thread.join();
    close(conn->fd);
    close(conn->wake);
  }
  close(impl_->listener);
}

void ScriptedImapServer::Push(std::string bytes) {
  std::lock_guard lock(impl_->mu);
  for (const auto& conn : impl_->connections) {
    if (!conn->open) continue;
    conn->pushed += bytes;
    Ring(conn->wake);
    return;
  }
  impl_->unclaimed += bytes;
}

void ScriptedImapServer::PushOn(std::size_t connection, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  // The connection must have been accepted already; unlike Push(), this keeps nothing for a later
  // one.
  if (connection >= impl_->connections.size()) throw std::invalid_argument("scripted imap server: no such connection");
  Impl::Connection& conn = *impl_->connections[connection];
  conn.pushed += bytes;
  Ring(conn.wake);
}

std::size_t ScriptedImapServer::count(const std::string& command, std::optional<std::size_t> connection) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& [index, line] : impl_->lines) {
    if (connection && index != *connection) continue;
    // The whole-line match serves the untagged DONE. Otherwise the text after the tag is compared:
    // "a1 UID SEARCH ALL" matches "UID SEARCH" from position 3.
    if (line == command) ++n;
    const std::size_t blank = line.find(' ');
    if (blank != std::string::npos && line.compare(blank + 1, command.size(), command) == 0) ++n;
  }
  return n;
}

std::size_t ScriptedImapServer::Count(const std::string& command) const { return count(command, std::nullopt); }

std::size_t ScriptedImapServer::CountOn(std::size_t connection, const std::string& command) const {
  return count(command, connection);
}

std::size_t ScriptedImapServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections.size();
}

std::size_t ScriptedImapServer::Flooded() const { return impl_->flooded; }

}  // namespace testsupport
