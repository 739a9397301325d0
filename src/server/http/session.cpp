// One HTTP/1.1 connection: read a request, let the handler answer, write the
// answer, and again while the client keeps the connection alive.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "server/http/http_server_impl.h"
#include "server/http/exchange.h"
#include "server/http/request_parser.h"
#include "async/spawn.h"

namespace server::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

struct HttpSession {
  explicit HttpSession(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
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

bool equalsNoCase(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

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

asio::awaitable<boost::system::error_code> writeAnswer(beast::tcp_stream& stream, BeastResponse& res, bool headOnly,
                                                       std::chrono::steady_clock::duration timeout) {
  stream.expires_after(timeout);
  http::response_serializer<AnswerBody> serializer(res);
  if (headOnly) {
    auto [ec, n] = co_await http::async_write_header(stream, serializer, use_tuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(stream, serializer, use_tuple);
  co_return ec;
}

// The handler's answer once it is finished: at once, or when the one it
// deferred completes, back on this connection's strand.
asio::awaitable<HttpResponse> finished(HttpResponse answer) {
  while (answer.deferred) {
    auto deferred = std::move(answer.deferred);
    answer = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResponse)>(
        [&deferred](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          // Shared, because the coroutine's handler is move-only and the
          // completion is a copyable function; only one copy ever calls it.
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          deferred([shared, executor](HttpResponse done) {
            asio::post(executor, [shared, done = std::move(done)]() mutable { std::move(*shared)(std::move(done)); });
          });
        },
        asio::use_awaitable);
  }
  co_return answer;
}

// An exception from the handler is the handler's bug: it escapes to Spawn,
// which logs it, and ends this connection without an answer.
asio::awaitable<void> serve(std::shared_ptr<HttpServer::Impl> server, std::shared_ptr<HttpSession> session) {
  struct Forget {
    HttpServer::Impl& server;
    const HttpSession* session;
    ~Forget() { server.Forget(session); }
  } forget{*server, session.get()};

  beast::tcp_stream& stream = session->stream;
  const HttpServerLimits& limits = server->limits;
  boost::system::error_code ignored;
  const std::string connection = connectionText(stream);
  beast::flat_buffer buffer;
  bool first = true;

  for (;;) {
    if (buffer.size() == 0) {
      // Waiting for the next request: the connection is idle and a shutdown
      // may close it under us.
      stream.expires_after(first ? limits.readTimeout : limits.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadChunk), use_tuple);
      if (ec) break;
      buffer.commit(n);
    }
    first = false;
    if (!server->BeginRequest(session.get())) break;

    BoundedRequestParser parser;
    parser.header_limit(limits.headerLimit);
    parser.body_limit(limits.bodyLimit);
    stream.expires_after(limits.readTimeout);  // one deadline for head and body
    auto [headEc, headN] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    boost::system::error_code readEc = headEc;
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
      if (auto res = RefusalFor(readEc)) co_await writeAnswer(stream, *res, false, limits.writeTimeout);
      break;
    }

    BeastRequest beastRequest = parser.release();
    HttpRequest request;
    if (std::string why = ToHttpRequest(beastRequest, request); !why.empty()) {
      auto res = Refusal(http::status::bad_request, why);
      co_await writeAnswer(stream, res, false, limits.writeTimeout);
      break;
    }
    HttpResponse answer = co_await finished(server->handler(request));
    // A handler that outlived the shutdown deadline answers into the void.
    if (server->Forced()) break;
    const bool closeAsked = equalsNoCase(answer.Header("Connection"), "close");
    auto onWriteFailure = std::move(answer.onWriteFailure);
    auto res = ToBeastResponse(std::move(answer), beastRequest.version());
    const bool keepAlive = beastRequest.keep_alive() && !closeAsked && !bodyUnread && !server->ShuttingDown();
    res.keep_alive(keepAlive);
    auto writeEc = co_await writeAnswer(stream, res, beastRequest.method() == http::verb::head, limits.writeTimeout);
    if (writeEc && onWriteFailure) onWriteFailure(writeError(connection, writeEc));
    if (!server->EndRequest(session.get()) || writeEc || !keepAlive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace

void StartHttpSession(const std::shared_ptr<HttpServer::Impl>& server, tcp::socket socket) {
  boost::system::error_code ignored;
  const auto remote = socket.remote_endpoint(ignored);
  auto session = std::make_shared<HttpSession>(std::move(socket));
  if (!server->Admit(session)) return;  // shutting down: the socket closes with the session
  auto executor = session->stream.get_executor();
  async::Spawn(executor, fmt::format("http connection {}:{}", remote.address().to_string(), remote.port()),
                      serve(server, std::move(session)));
}

}  // namespace server::http
