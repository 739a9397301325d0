#pragma once
// An HTTP/1.1 server on the shared io_context: one coroutine per connection,
// keep-alive, bounded reads and writes, graceful shutdown with a deadline.
// The handler runs synchronously on an io thread and returns the answer, or
// a deferred one: the connection finishes that (HttpResponse::Finish) and
// waits for it, busy, then writes what it gets.
// Thread-safety: ListenAndServe, Shutdown and BoundPort may be called from
// any non-io thread, concurrently. The io_context must outlive the server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/http/message.h"
#include "utils/error.h"
#include "utils/memory_budget.h"
#include "utils/result.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace server::http {

using Handler = std::function<HttpResponse(const HttpRequest&)>;

// Bounds on what one connection may take; the defaults suit a metrics scraper.
struct HttpServerLimits {
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(30);   // one whole request
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(60);   // between requests
  std::chrono::steady_clock::duration writeTimeout = std::chrono::seconds(60);  // one whole answer
  uint32_t headerLimit = 1 << 20;  // bytes of the request line and header fields
  uint64_t bodyLimit = 1 << 20;    // bytes of a request body
  // Connections served at once; further ones wait in the listen backlog
  // until one ends. 0: no cap.
  size_t maxConnections = 0;
  // Shared with the exposition's bodies: a request head larger than
  // kFreeHeadBytes takes the rest from it (none left: 503), and when the
  // budget runs short the connection whose answer has waited longest for
  // its client (at least kStalledWrite) is closed, giving its body back.
  // Null: no budget. Must outlive the server.
  utils::MemoryBudget* budget = nullptr;
};

// A request head up to this size is read without asking the budget: every
// ordinary request fits, so only unusually large heads compete for it.
inline constexpr size_t kFreeHeadBytes = 16 * 1024;
// An answer whose write has lasted this long can be cut when memory runs short.
inline constexpr std::chrono::seconds kStalledWrite{1};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, std::string address, int64_t port, Handler handler,
             HttpServerLimits limits = {});
  ~HttpServer();  // forces open connections closed; call Shutdown first for a graceful end
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // How each accepted connection is served: the TLS context to run its
  // handshake with, or null for plain HTTP. Called on the accept loop for
  // every connection, so a renewed certificate reaches the next one; it
  // must be quick and must not throw. Set before ListenAndServe; without
  // it every connection is plain.
  using ConnectionSetup = std::function<std::shared_ptr<boost::asio::ssl::context>()>;
  void OnAccept(ConnectionSetup setup);

  // The listening address as given: "%s:%d" of address and port.
  const std::string& Addr() const;

  // Binds, listens and serves on the io_context (which other threads run)
  // until Shutdown. Blocks the calling thread, which must not be an io
  // thread. Returns an empty error once Shutdown has closed the listener
  // (also when Shutdown came first), otherwise the listen or serve error in
  // the usual form, e.g. "listen tcp 127.0.0.1:8080: bind: address already in use".
  utils::Error ListenAndServe();

  enum class ShutdownOutcome { Done, TimedOut };
  // Stops accepting, closes idle connections and waits up to `deadline` for
  // requests in progress to finish; connections still busy then are closed
  // by force and the outcome is TimedOut. The error is a failure to close the
  // listener ("close tcp ADDR: ..."). May be called more than once.
  utils::Result<ShutdownOutcome> Shutdown(std::chrono::steady_clock::duration deadline);

  // The port the listener is bound to (useful with port 0), waiting up to
  // `wait` for ListenAndServe to get there; 0 when it is not listening.
  int BoundPort(std::chrono::steady_clock::duration wait = std::chrono::seconds(0)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace server::http
