#pragma once
// A small blocking HTTP/1.1 client for tests: plain sockets, every wait
// bounded by a deadline. Failures come back in `error`, never as exceptions.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;  // 0 when no complete reply arrived
  HttpHeaders headers;
  std::string body;
  std::string error;  // empty on success

  // First value of a header field, any case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// GET `target` on a fresh connection that asks to be closed afterwards.
// "Host" is added unless `headers` has one.
HttpReply HttpGet(const std::string& host, int port, const std::string& target, const HttpHeaders& headers = {},
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Any method; a HEAD reply is read without a body.
HttpReply HttpRequest(const std::string& host, int port, const std::string& method, const std::string& target,
                      const HttpHeaders& headers = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sends `raw` as it is and returns every byte received until the peer closes
// or the timeout passes (what arrived by then).
std::string SendRaw(const std::string& host, int port, std::string_view raw,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A socket connected to host:port in blocking mode, each send and receive
// bounded by `timeout` (for clients that block, such as OpenSSL's); -1 with
// `error` set when connecting failed.
int ConnectBlocking(const std::string& host, int port, std::chrono::milliseconds timeout, std::string& error);

// Reads one reply from the start of `raw` (for a HEAD request: no body).
// `consumed` receives the bytes it took; error set when `raw` holds no full reply.
HttpReply ParseHttpReply(std::string_view raw, bool headRequest = false, size_t* consumed = nullptr);

// One kept-alive connection, for keep-alive, pipelining and idle-close tests.
class HttpConnection {
 public:
  HttpConnection(const std::string& host, int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  const std::string& Error() const { return error_; }

  bool Send(std::string_view raw);
  // Sends a request (HTTP/1.1, keep-alive) and reads its reply.
  HttpReply Request(const std::string& method, const std::string& target, const HttpHeaders& headers = {});
  // Reads the next reply of what was sent.
  HttpReply ReadReply(bool headRequest = false);
  // True when the peer closes the connection (EOF or reset) within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string host_;
  int port_ = 0;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  std::string error_;
  bool eof_ = false;
};

}  // namespace testsupport
