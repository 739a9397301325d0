#include "metrics/smtp/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <memory>
#include <tuple>

#include "metrics/net/resolve.h"
#include "metrics/net/within.h"
#include "metrics/smtp/limits.h"
#include "metrics/smtp/tls.h"
#include "async/spawn.h"
#include "utils/duration.h"

namespace metrics::smtp {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using utils::Error;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

SmtpConnection::SmtpConnection(asio::any_io_executor executor, Clock::time_point deadline)
    : executor_(std::move(executor)), deadline_(deadline), socket_(executor_) {}

SmtpConnection::Bound SmtpConnection::bound(Clock::duration step) const {
  const Clock::time_point byStep = Clock::now() + step;
  if (deadline_ < byStep) return {deadline_, true, step};
  return {byStep, false, step};
}

Error SmtpConnection::failed(Error error) {
  usable_ = false;
  badReply_ = false;
  return error;
}

bool SmtpConnection::RecoverFromBadReply() {
  if (usable_ || !badReply_) return false;
  reader_ = ReplyReader();
  usable_ = true;
  badReply_ = false;
  return true;
}

Error SmtpConnection::timedOut(std::string_view doing, const Bound& b) {
  if (b.byDeadline) return failed(Error(fmt::format("smtp: timed out {}: the submission's deadline passed", doing)));
  return failed(Error(fmt::format("smtp: timed out {} after {}", doing, utils::FormatDuration(b.step))));
}

Error SmtpConnection::transportError(std::string_view doing, const error_code& ec) {
  if (ec == asio::error::eof) return failed(Error(fmt::format("smtp: connection closed by the server {}", doing)));
  return failed(Error(fmt::format("smtp: network error {}: {}", doing, ec.message())));
}

tcp::socket& SmtpConnection::tcp() { return tls_ ? tls_->next_layer() : socket_; }

awaitable<Error> SmtpConnection::Connect(const HostPort& target, std::string_view address) {
  const Bound b = bound(limits::kStep);
  const std::string doing = fmt::format("connecting to {}", address);
  const std::shared_ptr<net::Lookup> lookup = co_await net::ResolveWithin("smtp", target.host, target.port, b.at);
  if (!lookup->finished) co_return timedOut(doing, b);
  if (lookup->ec)
    co_return failed(Error(fmt::format("smtp: cannot resolve \"{}\": {}", target.host, lookup->ec.message())));

  auto connected = co_await net::Within(asio::async_connect(socket_, lookup->endpoints, kNoThrow), b.at);
  if (!connected) co_return timedOut(doing, b);
  if (auto [ec, endpoint] = *connected; ec)
    co_return failed(Error(fmt::format("smtp: cannot connect to {}: {}", address, ec.message())));
  co_return Error{};
}

awaitable<utils::Result<Reply>> SmtpConnection::ReadReply(std::string_view what) {
  const std::string doing = fmt::format("waiting for {}", what);
  if (!usable_) co_return Error(fmt::format("smtp: connection already failed before {}", doing));
  // One bound for the whole reply, so a server that trickles bytes cannot
  // stretch it.
  const Bound b = bound(limits::kStep);
  for (;;) {
    utils::Result<std::optional<Reply>> next = reader_.Next();
    if (!next) {
      Error bad = failed(next.error());
      badReply_ = true;
      co_return bad;
    }
    if (*next) co_return std::move(**next);
    auto read = tls_ ? co_await net::Within(tls_->async_read_some(asio::buffer(chunk_), kNoThrow), b.at)
                     : co_await net::Within(socket_.async_read_some(asio::buffer(chunk_), kNoThrow), b.at);
    if (!read) co_return timedOut(doing, b);
    auto [ec, n] = *read;
    if (ec) co_return transportError(doing, ec);
    reader_.Append(std::string_view(chunk_.data(), n));
  }
}

awaitable<Error> SmtpConnection::Write(std::string_view bytes, std::string_view what) {
  const std::string doing = fmt::format("sending {}", what);
  if (!usable_) co_return Error(fmt::format("smtp: connection already failed before {}", doing));
  const Bound b = bound(limits::kStep);
  auto buffer = asio::buffer(bytes.data(), bytes.size());
  auto written = tls_ ? co_await net::Within(asio::async_write(*tls_, buffer, kNoThrow), b.at)
                      : co_await net::Within(asio::async_write(socket_, buffer, kNoThrow), b.at);
  if (!written) co_return timedOut(doing, b);
  if (auto [ec, n] = *written; ec) co_return transportError(doing, ec);
  co_return Error{};
}

awaitable<utils::Result<Reply>> SmtpConnection::Command(std::string_view line, std::string_view name) {
  std::string wire(line);
  wire += "\r\n";
  if (Error err = co_await Write(wire, name)) co_return err;
  co_return co_await ReadReply(fmt::format("the reply to {}", name));
}

awaitable<Error> SmtpConnection::StartTls(const std::string& host, TlsStart start) {
  if (!usable_ || tls_) co_return failed(Error("smtp: STARTTLS on a connection that cannot take it"));
  if (reader_.HasPendingBytes())
    co_return failed(Error(
        "smtp: the server sent data after its reply to STARTTLS, before the TLS handshake; refusing it as possible "
        "command injection"));
  utils::Result<asio::ssl::context> context = MakeClientTlsContext();
  if (!context) co_return failed(context.error());
  tlsContext_.emplace(*std::move(context));
  tls_.emplace(std::move(socket_), *tlsContext_);
  if (Error err = ExpectServerName(tls_->native_handle(), host)) co_return failed(std::move(err));

  const Bound b = bound(limits::kStep);
  auto shaken = co_await net::Within(tls_->async_handshake(asio::ssl::stream_base::client, kNoThrow), b.at);
  if (!shaken) co_return timedOut(fmt::format("in the TLS handshake with {}", host), b);
  if (auto [ec] = *shaken; ec)
    co_return failed(HandshakeError(tls_->native_handle(), host, ec, start == TlsStart::FromFirstByte));
  co_return Error{};
}

TlsFacts SmtpConnection::TlsSession() { return tls_ ? DescribeSession(tls_->native_handle()) : TlsFacts{}; }

awaitable<void> SmtpConnection::Close() {
  if (tls_ && usable_) {
    const Bound b = bound(limits::kTlsShutdown);
    if (b.at > Clock::now()) co_await net::Within(tls_->async_shutdown(kNoThrow), b.at);
  }
  usable_ = false;
  error_code ignored;
  tcp().shutdown(tcp::socket::shutdown_both, ignored);
  tcp().close(ignored);
}

}  // namespace metrics::smtp
