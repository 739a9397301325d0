#pragma once
// Internals shared by the server (http_server.cpp, listener.cpp) and its
// connections (session.cpp). Asio only; Beast stays with the connections
// (session.cpp, exchange.h, request_parser.h).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "server/http/http_server.h"

namespace server::http {

struct HttpSession;  // one connection; defined in session.cpp

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(boost::asio::io_context& io, std::string address, int64_t port, Handler handler, HttpServerLimits limits);

  boost::asio::io_context& io;
  const std::string address;
  const int64_t port;
  const std::string addr;  // "%s:%d"
  const Handler handler;
  const HttpServerLimits limits;
  // Set before serving starts, read by the accept loop only.
  ConnectionSetup onAccept;

  // Called by connections, from their own strands.
  // Registers a new connection as idle; false once shutting down.
  bool Admit(const std::shared_ptr<HttpSession>& session);
  // The first bytes of a request arrived; false once shutting down (the
  // connection is then dropped without an answer, as an idle one would be).
  bool BeginRequest(const HttpSession* session);
  // The answer's write begins: from now on a shortage of memory may cut it.
  void StartWriting(const HttpSession* session);
  // The answer went out; false once shutting down (close instead of waiting).
  bool EndRequest(const HttpSession* session);
  // The budget ran short: closes the connection whose answer has been
  // waiting longest for its client, if one has for kStalledWrite.
  void CutStalledWriter();
  void Forget(const HttpSession* session);
  // A TLS handshake failed (a scanner, a client without the certificate
  // asked for, plain HTTP on the TLS port): logged at most once per
  // kRareLineInterval, with the count since the last line.
  void ReportHandshakeFailure(const std::string& connection, const std::string& why);
  bool ShuttingDown() const;
  // The shutdown deadline passed: connections are being cut, answers dropped.
  bool Forced() const;

  // Guarded by mu.
  mutable std::mutex mu;
  std::condition_variable changed;
  bool shuttingDown = false;
  bool forced = false;
  bool started = false;       // ListenAndServe was entered
  bool listenFailed = false;  // ListenAndServe gave up before serving
  bool serving = false;       // the accept loop runs
  int boundPort = 0;
  std::string serveError;  // why the accept loop gave up
  std::string closeError;  // closing the listener failed
  struct Connection {
    std::shared_ptr<HttpSession> session;
    bool busy = false;
    std::optional<std::chrono::steady_clock::time_point> writingSince;
  };
  std::unordered_map<const HttpSession*, Connection> connections;

  // Touched only on acceptStrand once the accept loop runs.
  boost::asio::strand<boost::asio::io_context::executor_type> acceptStrand;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  boost::asio::steady_timer* backoff = nullptr;   // while the accept loop waits after an error
  boost::asio::steady_timer* slotWait = nullptr;  // while the accept loop waits for a free slot
  // Rate-bounded lines about descriptors and cut connections.
  std::chrono::steady_clock::time_point lastDescriptorLine{};
  uint64_t descriptorShortages = 0;
  std::chrono::steady_clock::time_point lastCutLine{};        // guarded by mu
  uint64_t cutsUnreported = 0;                                // guarded by mu
  std::chrono::steady_clock::time_point lastHandshakeLine{};  // guarded by mu
  uint64_t handshakeFailures = 0;                             // guarded by mu
};

// Serves one accepted connection in a coroutine on the socket's own strand,
// over TLS when `tls` is set.
void StartHttpSession(const std::shared_ptr<HttpServer::Impl>& server, boost::asio::ip::tcp::socket socket,
                      std::shared_ptr<boost::asio::ssl::context> tls);
// Closes the connection from its strand; a read in progress ends with an error.
void CloseHttpSession(const std::shared_ptr<HttpSession>& session);

}  // namespace server::http

namespace server::http {

// Resolves "%s:%d" of address and port the way Go's net.Listen("tcp", ...)
// reads a listen address, then opens, binds and listens. Errors carry the
// same texts, e.g. "listen tcp 127.0.0.1:8080: bind: address already in use".
utils::Result<boost::asio::ip::tcp::acceptor> OpenListener(boost::asio::io_context& io, const std::string& address,
                                                           int64_t port);

// "address already in use" from a system error: the message in lower case first.
std::string SystemErrorText(const boost::system::error_code& ec);

}  // namespace server::http
