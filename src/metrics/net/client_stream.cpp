#include "metrics/net/client_stream.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <tuple>

#include "metrics/net/client_tls.h"
#include "metrics/net/resolve.h"
#include "metrics/net/within.h"
#include "utils/duration.h"

namespace metrics::net {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;
using utils::Error;

// Network errors are values here: each becomes the error of its step.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

struct ReadOrWake {
  bool woken = false;
  error_code ec;
  std::size_t n = 0;
};

// Unlike Within(), a parallel group reports what the read brought even when
// the wake-up won the race: on a connection that lives on, those bytes must
// not be lost.
template <typename Stream>
awaitable<ReadOrWake> readOrWake(Stream& stream, asio::mutable_buffer buffer, asio::steady_timer& timer) {
  auto [order, readEc, n, wakeEc] =
      co_await asio::experimental::make_parallel_group(stream.async_read_some(buffer, asio::deferred),
                                                       timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return ReadOrWake{order[0] == 1, readEc, n};
}

}  // namespace

ClientStream::ClientStream(asio::any_io_executor executor, const Protocol& protocol)
    : executor_(std::move(executor)), protocol_(protocol), socket_(executor_) {}

ClientStream::Bound ClientStream::bound(Clock::duration step) const {
  const Clock::time_point byStep = Clock::now() + step;
  if (deadline_ < byStep) return {deadline_, true, step};
  return {byStep, false, step};
}

Error ClientStream::Fail(Error error) {
  usable_ = false;
  return error;
}

Error ClientStream::FailedBefore(std::string_view doing) const {
  if (Usable()) return Error{};
  return Error(fmt::format("{}: connection already failed before {}", protocol_.name, doing));
}

Error ClientStream::timedOut(std::string_view doing, const Bound& b) {
  if (b.byDeadline)
    return Fail(Error(fmt::format("{}: timed out {}: {} passed", protocol_.name, doing, protocol_.deadline)));
  return Fail(Error(fmt::format("{}: timed out {} after {}", protocol_.name, doing, utils::FormatDuration(b.step))));
}

Error ClientStream::transportError(std::string_view doing, const error_code& ec) {
  if (ec == asio::error::eof)
    return Fail(Error(fmt::format("{}: connection closed by the server {}", protocol_.name, doing)));
  return Fail(Error(fmt::format("{}: network error {}: {}", protocol_.name, doing, ec.message())));
}

asio::ip::tcp::socket& ClientStream::tcp() { return tls_ ? tls_->next_layer() : socket_; }

awaitable<Error> ClientStream::Connect(const std::string& host, const std::string& port, std::string_view address) {
  const Bound b = bound(protocol_.step);
  const std::string doing = fmt::format("connecting to {}", address);
  const std::shared_ptr<Lookup> lookup = co_await ResolveWithin(protocol_.name, host, port, b.at);
  if (!lookup->finished) co_return timedOut(doing, b);
  if (lookup->ec)
    co_return Fail(Error(fmt::format("{}: cannot resolve \"{}\": {}", protocol_.name, host, lookup->ec.message())));

  auto connected = co_await Within(asio::async_connect(socket_, lookup->endpoints, kNoThrow), b.at);
  if (!connected) co_return timedOut(doing, b);
  if (auto [ec, endpoint] = *connected; ec)
    co_return Fail(Error(fmt::format("{}: cannot connect to {}: {}", protocol_.name, address, ec.message())));
  co_return Error{};
}

awaitable<Error> ClientStream::StartTls(const std::string& host, TlsStart start, bool unreadBytes) {
  if (!Usable() || tls_)
    co_return Fail(Error(fmt::format("{}: {} on a connection that cannot take it", protocol_.name, protocol_.upgrade)));
  if (unreadBytes)
    co_return Fail(Error(fmt::format(
        "{}: the server sent data after its reply to STARTTLS, before the TLS handshake; refusing it as possible "
        "command injection",
        protocol_.name)));
  utils::Result<asio::ssl::context> context = MakeClientContext(protocol_.name);
  if (!context) co_return Fail(context.error());
  tlsContext_.emplace(*std::move(context));
  tls_.emplace(std::move(socket_), *tlsContext_);
  if (Error err = ExpectServerName(tls_->native_handle(), host, protocol_.name)) co_return Fail(std::move(err));

  const Bound b = bound(protocol_.step);
  auto shaken = co_await Within(tls_->async_handshake(asio::ssl::stream_base::client, kNoThrow), b.at);
  if (!shaken) co_return timedOut(fmt::format("in the TLS handshake with {}", host), b);
  if (auto [ec] = *shaken; ec) {
    const bool hint = protocol_.hintPlainText && start == TlsStart::FromFirstByte;
    co_return Fail(HandshakeError(tls_->native_handle(), host, ec, protocol_.name, hint));
  }
  co_return Error{};
}

awaitable<utils::Result<std::string_view>> ClientStream::readSome(std::string_view doing, const Bound& b) {
  auto read = tls_ ? co_await Within(tls_->async_read_some(asio::buffer(chunk_), kNoThrow), b.at)
                   : co_await Within(socket_.async_read_some(asio::buffer(chunk_), kNoThrow), b.at);
  if (!read) co_return timedOut(doing, b);
  auto [ec, n] = *read;
  if (ec) co_return transportError(doing, ec);
  co_return std::string_view(chunk_.data(), n);
}

awaitable<WakeableRead> ClientStream::ReadSomeOrWake(std::string_view doing, asio::steady_timer& timer) {
  const ReadOrWake got = tls_ ? co_await readOrWake(*tls_, asio::buffer(chunk_), timer)
                              : co_await readOrWake(socket_, asio::buffer(chunk_), timer);
  WakeableRead read{std::string_view(chunk_.data(), got.n), got.woken, Error{}};
  if (!got.woken && got.ec) read.error = transportError(doing, got.ec);
  co_return read;
}

awaitable<Error> ClientStream::Write(std::string_view bytes, std::string_view what) {
  const std::string doing = fmt::format("sending {}", what);
  if (Error err = FailedBefore(doing)) co_return err;
  const Bound b = bound(protocol_.step);
  auto buffer = asio::buffer(bytes.data(), bytes.size());
  auto written = tls_ ? co_await Within(asio::async_write(*tls_, buffer, kNoThrow), b.at)
                      : co_await Within(asio::async_write(socket_, buffer, kNoThrow), b.at);
  if (!written) co_return timedOut(doing, b);
  if (auto [ec, n] = *written; ec) co_return transportError(doing, ec);
  co_return Error{};
}

TlsFacts ClientStream::TlsSession() { return tls_ ? DescribeSession(tls_->native_handle()) : TlsFacts{}; }

awaitable<void> ClientStream::Close() {
  if (tls_ && Usable()) {
    const Bound b = bound(protocol_.close);
    if (b.at > Clock::now()) co_await Within(tls_->async_shutdown(kNoThrow), b.at);
  }
  usable_ = false;
  error_code ignored;
  tcp().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp().close(ignored);
}

}  // namespace metrics::net
