#include "metrics/imap/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <memory>
#include <tuple>

#include "metrics/imap/limits.h"
#include "metrics/imap/tls.h"
#include "metrics/net/resolve.h"
#include "metrics/net/within.h"
#include "async/spawn.h"
#include "utils/duration.h"

namespace metrics::imap {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;
using utils::Error;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct ReadOrWake {
  bool woken = false;
  error_code ec;
  std::size_t n = 0;
};

// Unlike net::Within(), a parallel group reports what the read brought even
// when the wake-up won the race: on a connection that lives on, those bytes
// must not be lost.
template <typename Stream>
awaitable<ReadOrWake> readOrWake(Stream& stream, asio::mutable_buffer buffer, asio::steady_timer& timer) {
  auto [order, readEc, n, wakeEc] =
      co_await asio::experimental::make_parallel_group(stream.async_read_some(buffer, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return ReadOrWake{order[0] == 1, readEc, n};
}

}  // namespace

ImapConnection::ImapConnection(asio::any_io_executor executor)
    : executor_(std::move(executor)), socket_(executor_) {}

ImapConnection::Bound ImapConnection::bound(Clock::duration step) const {
  const Clock::time_point byStep = Clock::now() + step;
  if (deadline_ < byStep) return {deadline_, true, step};
  return {byStep, false, step};
}

Error ImapConnection::failed(Error error) {
  usable_ = false;
  return error;
}

Error ImapConnection::timedOut(std::string_view doing, const Bound& b) {
  if (b.byDeadline) return failed(Error(fmt::format("imap: timed out {}: the round's deadline passed", doing)));
  return failed(Error(fmt::format("imap: timed out {} after {}", doing, utils::FormatDuration(b.step))));
}

Error ImapConnection::transportError(std::string_view doing, const error_code& ec) {
  if (ec == asio::error::eof) return failed(Error(fmt::format("imap: connection closed by the server {}", doing)));
  return failed(Error(fmt::format("imap: network error {}: {}", doing, ec.message())));
}

tcp::socket& ImapConnection::tcp() { return tls_ ? tls_->next_layer() : socket_; }

awaitable<Error> ImapConnection::Connect(const std::string& host, const std::string& port, std::string_view address) {
  const Bound b = bound(limits::kStep);
  const std::string doing = fmt::format("connecting to {}", address);
  const std::shared_ptr<net::Lookup> lookup = co_await net::ResolveWithin("imap", host, port, b.at);
  if (!lookup->finished) co_return timedOut(doing, b);
  if (lookup->ec) co_return failed(Error(fmt::format("imap: cannot resolve \"{}\": {}", host, lookup->ec.message())));

  auto connected = co_await net::Within(asio::async_connect(socket_, lookup->endpoints, kNoThrow), b.at);
  if (!connected) co_return timedOut(doing, b);
  if (auto [ec, endpoint] = *connected; ec)
    co_return failed(Error(fmt::format("imap: cannot connect to {}: {}", address, ec.message())));
  co_return Error{};
}

awaitable<Error> ImapConnection::StartTls(const std::string& host) {
  if (!usable_ || tls_) co_return failed(Error("imap: TLS on a connection that cannot take it"));
  if (reader_.HasPendingBytes())
    co_return failed(Error(
        "imap: the server sent data after its reply to STARTTLS, before the TLS handshake; refusing it as possible "
        "command injection"));
  utils::Result<asio::ssl::context> context = MakeClientTlsContext();
  if (!context) co_return failed(context.error());
  tlsContext_.emplace(*std::move(context));
  tls_.emplace(std::move(socket_), *tlsContext_);
  if (Error err = ExpectServerName(tls_->native_handle(), host)) co_return failed(std::move(err));

  const Bound b = bound(limits::kStep);
  auto shaken = co_await net::Within(tls_->async_handshake(asio::ssl::stream_base::client, kNoThrow), b.at);
  if (!shaken) co_return timedOut(fmt::format("in the TLS handshake with {}", host), b);
  if (auto [ec] = *shaken; ec) co_return failed(HandshakeError(tls_->native_handle(), host, ec));
  co_return Error{};
}

utils::Result<std::optional<Response>> ImapConnection::take() {
  utils::Result<std::optional<Response>> next = reader_.Next();
  if (!next) return failed(next.error());
  return next;
}

awaitable<utils::Result<Response>> ImapConnection::Read(std::string_view what) {
  const std::string doing = fmt::format("waiting for {}", what);
  if (!usable_) co_return Error(fmt::format("imap: connection already failed before {}", doing));
  // One bound for the whole response, so a server that trickles bytes
  // cannot stretch it.
  const Bound b = bound(limits::kStep);
  for (;;) {
    utils::Result<std::optional<Response>> next = take();
    if (!next) co_return next.error();
    if (*next) co_return std::move(**next);
    auto read = tls_ ? co_await net::Within(tls_->async_read_some(asio::buffer(chunk_), kNoThrow), b.at)
                     : co_await net::Within(socket_.async_read_some(asio::buffer(chunk_), kNoThrow), b.at);
    if (!read) co_return timedOut(doing, b);
    auto [ec, n] = *read;
    if (ec) co_return transportError(doing, ec);
    reader_.Append(std::string_view(chunk_.data(), n));
  }
}

awaitable<utils::Result<std::optional<Response>>> ImapConnection::ReadUntil(Wakeup& wakeup) {
  constexpr std::string_view kDoing = "waiting for news from the server";
  if (!usable_) co_return Error(fmt::format("imap: connection already failed before {}", kDoing));
  for (;;) {
    utils::Result<std::optional<Response>> next = take();
    if (!next || *next) co_return next;
    if (wakeup.Due()) co_return std::optional<Response>();
    // Bytes that came as the wait ended wait in the reader for the next read.
    const ReadOrWake got = tls_ ? co_await readOrWake(*tls_, asio::buffer(chunk_), wakeup.Timer())
                                : co_await readOrWake(socket_, asio::buffer(chunk_), wakeup.Timer());
    reader_.Append(std::string_view(chunk_.data(), got.n));
    if (got.woken) co_return std::optional<Response>();
    if (got.ec) co_return transportError(kDoing, got.ec);
  }
}

awaitable<Error> ImapConnection::Write(std::string_view bytes, std::string_view what) {
  const std::string doing = fmt::format("sending {}", what);
  if (!usable_) co_return Error(fmt::format("imap: connection already failed before {}", doing));
  const Bound b = bound(limits::kStep);
  auto buffer = asio::buffer(bytes.data(), bytes.size());
  auto written = tls_ ? co_await net::Within(asio::async_write(*tls_, buffer, kNoThrow), b.at)
                      : co_await net::Within(asio::async_write(socket_, buffer, kNoThrow), b.at);
  if (!written) co_return timedOut(doing, b);
  if (auto [ec, n] = *written; ec) co_return transportError(doing, ec);
  co_return Error{};
}

awaitable<void> ImapConnection::Close() {
  if (tls_ && usable_) {
    const Bound b = bound(limits::kClose);
    if (b.at > Clock::now()) co_await net::Within(tls_->async_shutdown(kNoThrow), b.at);
  }
  usable_ = false;
  error_code ignored;
  tcp().shutdown(tcp::socket::shutdown_both, ignored);
  tcp().close(ignored);
}

}  // namespace metrics::imap
