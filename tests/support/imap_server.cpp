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

struct ScriptedImapServer::Impl {
  explicit Impl(ImapServerScript s) : script(std::move(s)) {}

  // Writes all of `bytes`; false once the client has gone.
  bool send(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool flood(int fd) {
    std::string chunk;
    while (chunk.size() < 64 * 1024) chunk += script.floodLine + "\r\n";
    while (flooded < script.floodBytes && !stopping) {
      // Whole lines only, so the reply after the flood reads as it should.
      const std::size_t line = script.floodLine.size() + 2;
      const std::size_t n = std::min(chunk.size(), (script.floodBytes - flooded) / line * line);
      if (n == 0) break;
      if (!send(fd, std::string_view(chunk).substr(0, n))) return false;
      flooded += n;
    }
    return true;
  }

  // Answers one client line; false once the connection is over.
  bool answer(int fd, const std::string& line) {
    {
      std::lock_guard lock(mu);
      lines.push_back(line);
    }
    if (line == "DONE") return send(fd, idleTag + " OK Idle completed.\r\n");
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) return send(fd, "* BAD no tag\r\n");
    const std::string tag = line.substr(0, blank);
    const std::string command = line.substr(blank + 1);
    const auto is = [&](std::string_view name) { return command.rfind(name, 0) == 0; };
    const bool flooding = !script.floodAfter.empty() && is(script.floodAfter);
    if (is("CAPABILITY")) return send(fd, "* CAPABILITY " + script.capabilities + "\r\n" + tag + " OK done\r\n");
    if (is("LOGIN")) return send(fd, tag + " OK [CAPABILITY " + script.capabilities + "] Logged in\r\n");
    if (is("SELECT")) return send(fd, "* 1 EXISTS\r\n* 0 RECENT\r\n" + tag + " OK [READ-WRITE] Select completed\r\n");
    if (is("UID SEARCH")) {
      if (flooding && !flood(fd)) return false;
      std::string reply = script.searchReply.empty() ? "* SEARCH" : script.searchReply;
      if (searches < script.searchReplies.size()) reply = script.searchReplies[searches];
      ++searches;
      return send(fd, reply + "\r\n" + tag + " OK done\r\n");
    }
    if (is("IDLE")) {
      idleTag = tag;
      if (!send(fd, "+ idling\r\n")) return false;
      return !flooding || flood(fd);
    }
    if (is("LOGOUT")) {
      send(fd, "* BYE\r\n" + tag + " OK Logout completed.\r\n");
      return false;
    }
    return send(fd, tag + " OK done\r\n");
  }

  void serve(int fd) {
    if (!send(fd, "* OK [CAPABILITY " + script.capabilities + "] ready\r\n")) return;
    std::string buffer;
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) return;
      if (stopping) return;
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)!read(wake, &n, sizeof n);
        std::string out;
        {
          std::lock_guard lock(mu);
          out.swap(pushed);
        }
        if (!send(fd, out)) return;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return;
        buffer.append(buf, static_cast<std::size_t>(n));
        for (std::size_t eol; (eol = buffer.find("\r\n")) != std::string::npos;) {
          const std::string line = buffer.substr(0, eol);
          buffer.erase(0, eol + 2);
          if (!answer(fd, line)) return;
        }
      }
    }
  }

  void run() {
    for (;;) {
      // Pushes made meanwhile wait for the next client; the destructor's
      // shutdown of the listener ends the accept.
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (stopping) {
        if (fd >= 0) close(fd);
        return;
      }
      if (fd < 0) continue;
      client = fd;
      serve(fd);
      client = -1;
      close(fd);
    }
  }

  ImapServerScript script;
  int listener = -1;
  int wake = -1;
  std::atomic<bool> stopping{false};
  std::atomic<int> client{-1};  // the connection being served
  std::atomic<std::size_t> flooded{0};
  std::string idleTag;       // on the server thread only
  std::size_t searches = 0;  // likewise
  mutable std::mutex mu;
  std::vector<std::string> lines;
  std::string pushed;
  std::thread thread;
};

ScriptedImapServer::ScriptedImapServer(ImapServerScript script) : impl_(std::make_unique<Impl>(std::move(script))) {
  impl_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  impl_->wake = eventfd(0, EFD_CLOEXEC);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (impl_->listener < 0 || impl_->wake < 0 ||
      bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(impl_->listener, 8) != 0 ||
      getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    throw std::runtime_error("scripted imap server: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

ScriptedImapServer::~ScriptedImapServer() {
  impl_->stopping = true;
  const uint64_t one = 1;
  (void)!write(impl_->wake, &one, sizeof one);
  shutdown(impl_->listener, SHUT_RDWR);
  if (const int fd = impl_->client; fd >= 0) shutdown(fd, SHUT_RDWR);  // a flood may be blocked writing
  impl_->thread.join();
  close(impl_->listener);
  close(impl_->wake);
}

void ScriptedImapServer::Push(std::string bytes) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->pushed += bytes;
  }
  const uint64_t one = 1;
  (void)!write(impl_->wake, &one, sizeof one);
}

std::size_t ScriptedImapServer::Count(const std::string& command) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const std::string& line : impl_->lines) {
    if (line == command) ++n;
    const std::size_t blank = line.find(' ');
    if (blank != std::string::npos && line.compare(blank + 1, command.size(), command) == 0) ++n;
  }
  return n;
}

std::size_t ScriptedImapServer::Flooded() const { return impl_->flooded; }

}  // namespace testsupport
