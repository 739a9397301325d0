// One HTTP/1.1 connection: read a request, let the handler answer, write the
// answer, and again while the client keeps the connection alive.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "async/spawn.h"
#include "server/http/exchange.h"
#include "server/http/http_server_impl.h"
#include "server/http/request_parser.h"

namespace server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// TLS runs over the session's own TCP stream, so every deadline, and every
// close from another thread, acts on the one socket whichever way it speaks.
using TlsStream = beast::ssl_stream<beast::tcp_stream&>;

struct HttpSession {
  HttpSession(tcp::socket socket, std::shared_ptr<asio::ssl::context> context)
      : stream(std::move(socket)), tlsContext(std::move(context)) {
    if (tlsContext) tls.emplace(stream, *tlsContext);
  }
  beast::tcp_stream stream;
  // The context this connection was accepted under: a renewed certificate
  // applies to the connections that come after, never to this one.
  std::shared_ptr<asio::ssl::context> tlsContext;
  std::optional<TlsStream> tls;
};

void CloseHttpSession(const std::shared_ptr<HttpSession>& session) {
  asio::post(session->stream.get_executor(), [session] {
    boost::system::error_code ignored;
    session->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    session->stream.close();
  });
}

namespace {

constexpr size_t kReadChunk = 4096;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// How long a TLS connection that ends waits for the client's close_notify
// after sending its own; a client that keeps the socket open and silent
// holds its slot no longer than this.
constexpr auto kTlsCloseWait = std::chrono::seconds(1);

bool equalsNoCase(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// "127.0.0.1:8080->127.0.0.1:50000", taken while the peer is still known.
std::string connectionText(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  const auto local = stream.socket().local_endpoint(ignored);
  const auto remote = stream.socket().remote_endpoint(ignored);
  return fmt::format("{}:{}->{}:{}", local.address().to_string(), local.port(), remote.address().to_string(),
                     remote.port());
}

// "write tcp 127.0.0.1:8080->127.0.0.1:50000: write: connection reset by peer".
utils::Error writeError(const std::string& connection, const boost::system::error_code& ec) {
  return utils::Error(fmt::format("write tcp {}: write: {}", connection, SystemErrorText(ec)));
}

// Writes an answer in Beast's form: the handler's, or the refusal of a
// request that could not be read.
template <class Stream>
asio::awaitable<boost::system::error_code> writeResponse(Stream& stream, BeastResponse& res, bool headOnly,
                                                         std::chrono::steady_clock::duration timeout) {
  beast::get_lowest_layer(stream).expires_after(timeout);
  http::response_serializer<AnswerBody> serializer(res);
  if (headOnly) {
    auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(stream, serializer, use_tuple);
  co_return ec;
}

// Writes the handler's finished answer to `request`. Its Beast form is made
// here, for the write, and nowhere else.
template <class Stream>
asio::awaitable<boost::system::error_code> writeAnswer(Stream& stream, HttpResponse answer, const BeastRequest& request,
                                                       bool keepAlive, std::chrono::steady_clock::duration timeout) {
  BeastResponse res = ToBeastResponse(std::move(answer), request.version());
  res.keep_alive(keepAlive);
  co_return co_await writeResponse(stream, res, request.method() == http::verb::head, timeout);
}

// Where a deferred answer meets the connection that waits for it. It may
// come before the connection waits (the exposition ran on this thread) or
// after, from another thread.
class AnswerMeeting {
 public:
  void Arrive(HttpResponse answer) {
    std::unique_lock lock(mu_);
    if (!waiting_) {
      early_ = std::move(answer);
      return;
    }
    auto resume = std::move(waiting_);
    lock.unlock();
    resume(std::move(answer));
  }
  std::optional<HttpResponse> TakeEarly() {
    std::lock_guard lock(mu_);
    return std::exchange(early_, std::nullopt);
  }
  // `resume` gets the answer: at once if it came meanwhile, else when it comes.
  void Wait(std::function<void(HttpResponse)> resume) {
    std::unique_lock lock(mu_);
    if (!early_) {
      waiting_ = std::move(resume);
      return;
    }
    HttpResponse answer = *std::exchange(early_, std::nullopt);
    lock.unlock();
    resume(std::move(answer));
  }

 private:
  std::mutex mu_;
  std::optional<HttpResponse> early_;
  std::function<void(HttpResponse)> waiting_;
};

// The handler's answer once it is finished, on this connection's strand. A
// deferred one is started here, in the coroutine, so an exception from it
// ends the connection as any handler's does; one that finished at once is
// taken without a trip through the executor.
asio::awaitable<HttpResponse> finished(HttpResponse answer) {
  while (answer.deferred) {
    auto meeting = std::make_shared<AnswerMeeting>();
    std::move(answer).Finish([meeting](HttpResponse done) { meeting->Arrive(std::move(done)); });
    if (std::optional<HttpResponse> early = meeting->TakeEarly()) {
      answer = *std::move(early);
      continue;
    }
    // The meeting is captured by reference: g++ 12 destroys a temporary of
    // a co_await expression twice, and a captured copy would lose a count.
    answer = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResponse)>(
        [&meeting](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          // Shared, because the coroutine's handler is move-only and the
          // meeting keeps a copyable function; only one copy ever calls it.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          meeting->Wait([shared, executor](HttpResponse done) {
            asio::post(executor, [shared, done = std::move(done)]() mutable { std::move (*shared)(std::move(done)); });
          });
        },
        asio::use_awaitable);
  }
  co_return answer;
}

// What a connection holds of the memory budget for its request head.
class HeadCharge {
 public:
  explicit HeadCharge(utils::MemoryBudget* budget) : budget_(budget) {}
  ~HeadCharge() { GiveBack(); }
  HeadCharge(const HeadCharge&) = delete;
  HeadCharge& operator=(const HeadCharge&) = delete;

  uint64_t Bytes() const { return bytes_; }
  bool TryTake(uint64_t bytes) {
    if (budget_ && !budget_->TryTake(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  void GiveBack() {
    if (budget_) budget_->Give(bytes_);
    bytes_ = 0;
  }

 private:
  utils::MemoryBudget* budget_;
  uint64_t bytes_ = 0;
};

// How much more a request head may grow each time it takes from the budget.
constexpr size_t kHeadStep = 64 * 1024;

// Reads the request head. The buffer grows freely up to kFreeHeadBytes and
// beyond that only by what the connection took from the budget, so many
// connections sending huge heads slowly hold no more than the budget. A
// head that finds no room gets `outOfBudget`.
template <class Stream>
asio::awaitable<boost::system::error_code> readHead(Stream& stream, beast::flat_buffer& buffer,
                                                    BoundedRequestParser& parser, uint32_t headerLimit,
                                                    HeadCharge& charge, bool& outOfBudget) {
  // Room for the whole limit and one read more, so the parser, not the
  // buffer, says when a head is too large.
  const uint64_t most = uint64_t{headerLimit} + kReadChunk;
  for (;;) {
    // Never below what the buffer already holds (pipelined requests).
    const uint64_t allowed = std::min<uint64_t>(kFreeHeadBytes + charge.Bytes(), most);
    buffer.max_size(static_cast<size_t>(std::max<uint64_t>(allowed, buffer.size())));
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (ec != http::error::buffer_overflow) co_return ec;
    if (buffer.max_size() >= most) co_return http::error::header_limit;
    if (!charge.TryTake(kHeadStep)) {
      outOfBudget = true;
      co_return ec;
    }
  }
}

// The requests of one connection, over `stream`: the TCP stream itself or
// TLS on top of it. An exception from the handler is the handler's bug: it
// escapes to Spawn, which logs it, and ends this connection without an answer.
template <class Stream>
asio::awaitable<void> converse(const std::shared_ptr<HttpServer::Impl>& server,
                               const std::shared_ptr<HttpSession>& session, Stream& stream,
                               const std::string& connection) {
  const HttpServerLimits& limits = server->limits;
  beast::tcp_stream& transport = session->stream;
  beast::flat_buffer buffer;
  HeadCharge headCharge(limits.budget);
  bool first = true;

  for (;;) {
    if (buffer.size() == 0) {
      // Waiting for the next request: the connection is idle and a shutdown
      // may close it under us.
      transport.expires_after(first ? limits.readTimeout : limits.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), use_tuple);
      if (ec) break;
      buffer.commit(n);
    }
    first = false;
    if (!server->BeginRequest(session.get())) break;

    BoundedRequestParser parser;
    parser.header_limit(limits.headerLimit);
    parser.body_limit(limits.bodyLimit);
    transport.expires_after(limits.readTimeout);  // one deadline for head and body
    bool outOfBudget = false;
    boost::system::error_code readEc =
        co_await readHead(stream, buffer, parser, limits.headerLimit, headCharge, outOfBudget);
    if (outOfBudget) {
      auto res = Refusal(http::status::service_unavailable, "the server is short of memory for request headers");
      co_await writeResponse(stream, res, false, limits.writeTimeout);
      break;
    }
    const bool bodyUnread = !readEc && parser.LeavesBodyUnread();
    if (!readEc && !bodyUnread && equalsNoCase(parser.get()[http::field::expect], "100-continue") &&
        !parser.is_done()) {
      http::response<http::empty_body> goOn{http::status::continue_, 11};
      auto [ec, n] = co_await http::async_write(stream, goOn, use_tuple);
      readEc = ec;
    }
    if (!readEc && !bodyUnread && !parser.is_done()) {
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
      readEc = ec;
    }
    if (readEc) {
      if (auto res = RefusalFor(readEc)) co_await writeResponse(stream, *res, false, limits.writeTimeout);
      break;
    }

    // A large head's buffer goes back with its charge; the next request
    // starts small again.
    if (headCharge.Bytes() > 0) {
      if (buffer.size() == 0) buffer.shrink_to_fit();
      buffer.max_size(std::numeric_limits<size_t>::max());
      headCharge.GiveBack();
    }
    BeastRequest beastRequest = parser.release();
    HttpRequest request;
    if (std::string why = ToHttpRequest(beastRequest, request); !why.empty()) {
      auto res = Refusal(http::status::bad_request, why);
      co_await writeResponse(stream, res, false, limits.writeTimeout);
      break;
    }
    HttpResponse answer = co_await finished(server->handler(request));
    // A handler that outlived the shutdown deadline answers into the void.
    if (server->Forced()) break;
    const bool closeAsked = equalsNoCase(answer.Header("Connection"), "close");
    auto onWriteFailure = std::move(answer.onWriteFailure);
    const bool keepAlive = beastRequest.keep_alive() && !closeAsked && !bodyUnread && !server->ShuttingDown();
    server->StartWriting(session.get());
    auto writeEc = co_await writeAnswer(stream, std::move(answer), beastRequest, keepAlive, limits.writeTimeout);
    if (writeEc && onWriteFailure) onWriteFailure(writeError(connection, writeEc));
    if (!server->EndRequest(session.get()) || writeEc || !keepAlive) break;
  }
}

asio::awaitable<void> serve(std::shared_ptr<HttpServer::Impl> server, std::shared_ptr<HttpSession> session) {
  struct Forget {
    HttpServer::Impl& server;
    const HttpSession* session;
    ~Forget() { server.Forget(session); }
  } forget{*server, session.get()};

  beast::tcp_stream& transport = session->stream;
  boost::system::error_code ignored;
  const std::string connection = connectionText(transport);
  if (!session->tls) {
    co_await converse(server, session, transport, connection);
  } else {
    // A client that never sends its hello gets the time a request head gets.
    transport.expires_after(server->limits.readTimeout);
    auto [ec] = co_await session->tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) {
      server->ReportHandshakeFailure(connection, SystemErrorText(ec));
    } else {
      co_await converse(server, session, *session->tls, connection);
      // close_notify, so the client can tell the end from a cut; not while
      // shutting down, when every moment of the grace period counts.
      if (!server->ShuttingDown() && transport.socket().is_open()) {
        transport.expires_after(kTlsCloseWait);
        co_await session->tls->async_shutdown(use_tuple);
      }
    }
  }
  transport.socket().shutdown(tcp::socket::shutdown_send, ignored);
  transport.close();
}

}  // namespace

void StartHttpSession(const std::shared_ptr<HttpServer::Impl>& server, tcp::socket socket,
                      std::shared_ptr<asio::ssl::context> tls) {
  boost::system::error_code ignored;
  const auto remote = socket.remote_endpoint(ignored);
  auto session = std::make_shared<HttpSession>(std::move(socket), std::move(tls));
  if (!server->Admit(session)) return;  // shutting down: the socket closes with the session
  auto executor = session->stream.get_executor();
  async::Spawn(executor, fmt::format("http connection {}:{}", remote.address().to_string(), remote.port()),
               serve(server, std::move(session)));
}

}  // namespace server::http
