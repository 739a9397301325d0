/*
 * Speaks HTTP/1.1 over non-blocking sockets, turning a call that would block into a poll that ends
 * at a deadline. HttpGet and HttpRequest use a one-shot HttpConnection: connect, send the text
 * from requestText, read one reply. HttpConnection collects bytes in buffer_ and offers them to
 * ParseHttpReply until they hold a full reply; what lies beyond it stays for the next read. Once
 * eof_ is set, the socket is not read again. SendRaw bypasses the parsing and returns the bytes as
 * received.
 */
#include "support/http_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever"; with 0 it still reports a
// socket that is ready now.
int remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// A connected, non-blocking socket, or -1 with `error` set.
int connectTo(const std::string& host, int port, Clock::time_point deadline, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    error = std::string("resolve: ") + ::gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  // Tries the resolved addresses in turn, all against the same deadline, so a slow first address
  // leaves less time for the next.
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int soErr = 0;
      socklen_t len = sizeof soErr;
      // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
      // After a poll timeout soErr is still 0, which selects the "timed out" text below.
      if (::poll(&p, 1, remaining(deadline)) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 &&
          soErr == 0)
        break;
      error = soErr ? std::string("connect: ") + std::strerror(soErr) : "connect: timed out";
    } else {
      error = std::string("connect: ") + std::strerror(errno);
    }
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd >= 0) error.clear();
  return fd;
}

bool sendAll(int fd, std::string_view data, Clock::time_point deadline, std::string& error) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would by
    // default kill the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, remaining(deadline)) <= 0) {
        error = "send: timed out";
        return false;
      }
      continue;
    }
    error = std::string("send: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Appends what arrives before the deadline; false on timeout, EOF sets `eof`.
bool readSome(int fd, std::string& into, Clock::time_point deadline, bool& eof, std::string& error) {
  // Receives before polling, so bytes already in the socket are taken even when the deadline has
  // passed. A true result may mean end of stream with nothing appended, so callers that loop must
  // check eof as well.
  for (;;) {
    char chunk[8192];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      into.append(chunk, static_cast<size_t>(n));
      return true;
    }
    // A reset counts as a close, which lets WaitClosed accept either and keeps the bytes that came
    // before it usable.
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {
      eof = true;
      return true;
    }
    if (errno != EAGAIN && errno != EINTR) {
      error = std::string("recv: ") + std::strerror(errno);
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, remaining(deadline)) <= 0) {
      error = "recv: timed out";
      return false;
    }
  }
}

std::string requestText(const std::string& host, int port, const std::string& method, const std::string& target,
                        const HttpHeaders& headers, bool close) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [name, value] : headers) {
    hasHost = hasHost || sameName(name, "Host");
    text += name + ": " + value + "\r\n";
  }
  if (!hasHost) {
    // An IPv6 literal needs brackets to set its colons apart from the port's: host ::1 with port
    // 8080 gives "Host: [::1]:8080".
    const bool v6 = host.find(':') != std::string::npos;
    text += "Host: " + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "\r\n";
  }
  if (close) text += "Connection: close\r\n";
  return text + "\r\n";
}

// Decodes a chunked body at the start of `raw`; npos when incomplete.
size_t dechunk(std::string_view raw, std::string& body) {
  // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3 and the next
  // size line at 10. The zero chunk then ends at 15, which is returned as the count of raw bytes
  // used.
  size_t at = 0;
  for (;;) {
    size_t eol = raw.find("\r\n", at);
    if (eol == std::string_view::npos) return std::string_view::npos;
    size_t size = std::strtoul(std::string(raw.substr(at, eol - at)).c_str(), nullptr, 16);
    at = eol + 2;
    if (size == 0) {
      // Searching from the CRLF of the zero-size line itself finds the end when there are no
      // trailers, since that CRLF is then the first half of the match.
      size_t end = raw.find("\r\n\r\n", at - 2);  // trailers end with an empty line
      return end == std::string_view::npos ? std::string_view::npos : end + 4;
    }
    if (raw.size() < at + size + 2) return std::string_view::npos;
    body.append(raw.substr(at, size));
    at += size + 2;
  }
}

HttpReply failed(std::string error) {
  HttpReply r;
  r.error = std::move(error);
  return r;
}

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return {};
}

bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return true;
  return false;
}

HttpReply ParseHttpReply(std::string_view raw, bool headRequest, size_t* consumed) {
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return failed("incomplete reply head");
  HttpReply reply;
  std::string_view head = raw.substr(0, headEnd);
  size_t eol = head.find("\r\n");
  std::string_view statusLine = head.substr(0, eol);
  // 12 is the length of "HTTP/1.1 200", so the three status digits at offset 9 are present.
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12) return failed("bad status line");
  reply.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  // eol is the end of the previous line. The last header has no CRLF inside head, so it runs to
  // the end of head and stops the loop; a head with just a status line skips the loop.
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  size_t bodyStart = headEnd + 4;
  size_t end = bodyStart;
  // Tested before the length headers, because a reply to HEAD may state the Content-Length of a
  // body that is not sent.
  bool noBody = headRequest || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1;
  if (noBody) {
  } else if (sameName(reply.Header("Transfer-Encoding"), "chunked")) {
    size_t used = dechunk(raw.substr(bodyStart), reply.body);
    if (used == std::string_view::npos) return failed("incomplete chunked body");
    end = bodyStart + used;
  } else if (reply.HasHeader("Content-Length")) {
    size_t length = std::stoul(reply.Header("Content-Length"));
    if (raw.size() < bodyStart + length) return failed("incomplete body");
    reply.body.assign(raw.substr(bodyStart, length));
    end = bodyStart + length;
  } else {
    // Succeeds on whatever has arrived so far; ReadReply must therefore decide whether the end has
    // really been reached.
    reply.body.assign(raw.substr(bodyStart));  // until the peer closes
    end = raw.size();
  }
  if (consumed) *consumed = end;
  return reply;
}

int ConnectBlocking(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error) {
  const int fd = connectTo(host, port, Clock::now() + timeout, error);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

std::string SendRaw(const std::string& host, int port, std::string_view raw, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string error, received;
  int fd = connectTo(host, port, deadline, error);
  if (fd < 0) return received;
  bool eof = false;
  // The sending side is not shut down afterwards, so a server that keeps the connection open holds
  // this call until the deadline.
  if (sendAll(fd, raw, deadline, error))
    while (!eof && readSome(fd, received, deadline, eof, error)) {
    }
  ::close(fd);
  return received;
}

HttpReply HttpRequest(const std::string& host, int port, const std::string& method, const std::string& target,
                      const HttpHeaders& headers, std::chrono::milliseconds timeout) {
  // Connecting, sending and reading each start a fresh timeout, so a request can take longer than
  // one timeout in total.
  HttpConnection connection(host, port, timeout);
  if (!connection.Connected()) return failed(connection.Error());
  if (!connection.Send(requestText(host, port, method, target, headers, true))) return failed(connection.Error());
  return connection.ReadReply(method == "HEAD");
}

HttpReply HttpGet(const std::string& host, int port, const std::string& target, const HttpHeaders& headers,
                  std::chrono::milliseconds timeout) {
  return HttpRequest(host, port, "GET", target, headers, timeout);
}

HttpConnection::HttpConnection(const std::string& host, int port, std::chrono::milliseconds timeout)
    : host_(host), port_(port), timeout_(timeout) {
  // Failure does not throw: fd_ stays -1, Connected() is false and Error() holds the reason.
  fd_ = connectTo(host, port, Clock::now() + timeout, error_);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool HttpConnection::Send(std::string_view raw) {
  if (fd_ < 0) return false;
  return sendAll(fd_, raw, Clock::now() + timeout_, error_);
}

HttpReply HttpConnection::Request(const std::string& method, const std::string& target, const HttpHeaders& headers) {
  // ReadReply returns the oldest unread reply, so replies to earlier Send calls must be read first
  // or they will be taken for this one's.
  if (!Send(requestText(host_, port_, method, target, headers, false))) return failed(error_);
  return ReadReply(method == "HEAD");
}

HttpReply HttpConnection::ReadReply(bool headRequest) {
  const auto deadline = Clock::now() + timeout_;
  for (;;) {
    size_t used = 0;
    // Parses the whole buffer again after each read; an error here normally means that more bytes
    // are needed.
    HttpReply reply = ParseHttpReply(buffer_, headRequest, &used);
    // A reply without a length runs until the peer closes.
    bool complete = reply.error.empty() &&
                    (eof_ || headRequest || reply.HasHeader("Content-Length") || reply.HasHeader("Transfer-Encoding") ||
                     reply.status == 204 || reply.status == 304 || reply.status / 100 == 1);
    if (complete) {
      // Removes just this reply. If two pipelined replies of 60 bytes arrive together, 60 bytes
      // remain and the next call answers from them without touching the socket.
      buffer_.erase(0, used);
      return reply;
    }
    if (eof_) return failed("connection closed before a full reply: " + reply.error);
    if (fd_ < 0 || !readSome(fd_, buffer_, deadline, eof_, error_)) return failed(error_);
  }
}

bool HttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Bytes that arrive while waiting are dropped and never reach buffer_, so read expected replies
  // before calling this.
  std::string discard;
  while (!eof_) {
    if (fd_ < 0 || !readSome(fd_, discard, deadline, eof_, error_)) return false;
  }
  return true;
}

}  // namespace testsupport
