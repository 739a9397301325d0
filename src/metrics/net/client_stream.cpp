#include "metrics/net/client_stream.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "metrics/net/client_tls.h"
#include "metrics/net/resolve.h"
#include "utils/duration.h"

namespace metrics::net {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using boost::system::error_code;
using utils::Error;

// Network errors are values here: each becomes the error of its step.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The bound of every wait of one stream, kept by one timer. Each wait sets
// its limit, and the timer is moved only when that limit comes before the
// moment it is set for; when it fires for a wait whose limit is later, it is
// set again for that limit, and when it fires past the limit, it cancels the
// wait. A dialogue whose steps each end well within their limit (nearly
// every one) sets the timer once and cancels it once, where a timer of each
// step's own was set and cancelled for every step, each time a trip through
// the reactor and often a wake-up of another thread.
//
// Touched only on the stream's strand, like the stream; the timer's handler
// holds it, so a pending handler finds it even after the stream is gone.
class StepWatchdog : public std::enable_shared_from_this<StepWatchdog> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit StepWatchdog(const asio::any_io_executor& executor) : timer_(executor) {}

  // A wait bounded by `limit` begins: the slot its operation listens on.
  asio::cancellation_slot Begin(Clock::time_point limit) {
    limit_ = limit;
    expired_ = false;
    if (limit < armedAt_) arm(limit);
    return signal_.slot();
  }
  // The wait has ended: true when its limit passed and it was cancelled.
  bool End() {
    limit_ = Clock::time_point::max();
    signal_.slot().clear();
    return expired_;
  }
  // The stream is gone: its pending handler lets go of the watchdog at once.
  void Stop() {
    limit_ = Clock::time_point::max();
    timer_.cancel();
  }

 private:
  void arm(Clock::time_point at) {
    armedAt_ = at;
    timer_.expires_at(at);  // a handler still pending gets operation_aborted
    timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->fired(ec); });
  }

  void fired(const error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // set anew, or stopped
    armedAt_ = Clock::time_point::max();
    if (limit_ == Clock::time_point::max()) return;  // between waits: the next one sets it
    if (Clock::now() < limit_) return arm(limit_);
    expired_ = true;
    signal_.emit(asio::cancellation_type::terminal);
  }

  asio::steady_timer timer_;
  asio::cancellation_signal signal_;
  Clock::time_point armedAt_ = Clock::time_point::max();  // max: not set
  Clock::time_point limit_ = Clock::time_point::max();    // of the wait under way; max: none
  bool expired_ = false;
};

namespace {

using BoundToken = decltype(asio::bind_cancellation_slot(std::declval<asio::cancellation_slot>(), kNoThrow));
template <typename A>
struct AwaitedOf;
template <typename T>
struct AwaitedOf<awaitable<T>> {
  using type = T;
};
template <typename Initiate>
using Awaited = typename AwaitedOf<std::invoke_result_t<Initiate&, BoundToken>>::type;

// The operation `initiate(token)` starts, cancelled once `limit` passes;
// empty then. Whatever the cancelled operation carried is lost, so on a
// connection a time-out must end it.
template <typename Initiate>
awaitable<std::optional<Awaited<Initiate>>> bounded(StepWatchdog& watchdog, Initiate initiate,
                                                    StepWatchdog::Clock::time_point limit) {
  const asio::cancellation_slot slot = watchdog.Begin(limit);
  auto result = co_await initiate(asio::bind_cancellation_slot(slot, kNoThrow));
  if (watchdog.End()) co_return std::nullopt;
  co_return result;
}

struct ReadOrWake {
  bool woken = false;
  error_code ec;
  std::size_t n = 0;
};

// Unlike bounded(), a parallel group reports what the read brought even when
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
    : executor_(std::move(executor)),
      protocol_(protocol),
      socket_(executor_),
      watchdog_(std::make_shared<StepWatchdog>(executor_)) {}

ClientStream::~ClientStream() { watchdog_->Stop(); }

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

  auto connected = co_await bounded(
      *watchdog_, [&](auto token) { return asio::async_connect(socket_, lookup->endpoints, token); }, b.at);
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
  utils::Result<std::shared_ptr<asio::ssl::context>> context = SharedClientContext(protocol_.name);
  if (!context) co_return Fail(context.error());
  tls_.emplace(std::move(socket_), (*context)->native_handle());
  if (tls_->native_handle() == nullptr)
    co_return Fail(Error(fmt::format("{}: cannot create a TLS connection", protocol_.name)));
  if (Error err = ExpectServerName(tls_->native_handle(), host, protocol_.name)) co_return Fail(std::move(err));

  const Bound b = bound(protocol_.step);
  auto shaken = co_await bounded(
      *watchdog_, [&](auto token) { return tls_->async_handshake(token); }, b.at);
  if (!shaken) co_return timedOut(fmt::format("in the TLS handshake with {}", host), b);
  if (auto [ec] = *shaken; ec) {
    const bool hint = protocol_.hintPlainText && start == TlsStart::FromFirstByte;
    co_return Fail(HandshakeError(tls_->native_handle(), host, ec, protocol_.name, hint));
  }
  co_return Error{};
}

awaitable<utils::Result<std::string_view>> ClientStream::readSome(std::string_view doing, const Bound& b) {
  auto read = co_await bounded(
      *watchdog_,
      [&](auto token) {
        return tls_ ? tls_->async_read_some(asio::buffer(chunk_), token)
                    : socket_.async_read_some(asio::buffer(chunk_), token);
      },
      b.at);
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
  auto written = co_await bounded(
      *watchdog_,
      [&](auto token) {
        return tls_ ? asio::async_write(*tls_, buffer, token) : asio::async_write(socket_, buffer, token);
      },
      b.at);
  if (!written) co_return timedOut(doing, b);
  if (auto [ec, n] = *written; ec) co_return transportError(doing, ec);
  co_return Error{};
}

TlsFacts ClientStream::TlsSession() { return tls_ ? DescribeSession(tls_->native_handle()) : TlsFacts{}; }

awaitable<void> ClientStream::Close() {
  if (tls_ && Usable()) {
    const Bound b = bound(protocol_.close);
    if (b.at > Clock::now())
      co_await bounded(
          *watchdog_, [&](auto token) { return tls_->async_shutdown(token); }, b.at);
  }
  usable_ = false;
  error_code ignored;
  tcp().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  tcp().close(ignored);
}

}  // namespace metrics::net
