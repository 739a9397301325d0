#pragma once
// One client connection to a mail server, for SMTP and IMAP alike: TCP to
// the first address of the host that accepts, encrypted from the first byte
// or after the protocol's STARTTLS, every wait bounded by the per-step limit
// and the deadline of the dialogue it belongs to. Errors begin with the
// protocol's word and name the step ("smtp: timed out waiting for the
// greeting after 30s"). What the bytes mean is the protocol's: its reader
// cuts them into replies (Read).
//
// Used from one coroutine at a time on one strand; not thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "metrics/net/tls_facts.h"
#include "metrics/net/tls_socket.h"
#include "utils/error.h"
#include "utils/result.h"

namespace metrics::net {

// What differs between the protocols on the same stream.
struct Protocol {
  std::string_view name;      // "smtp": the first word of every error
  std::string_view deadline;  // "the submission's deadline": named when a wait runs into it
  std::string_view upgrade;   // "STARTTLS": names a TLS start on a connection that cannot take it
  // Whether a failed handshake from the first byte with a server that
  // answers in plain text says so (see HandshakeError in client_tls.h).
  bool hintPlainText = false;
  std::chrono::steady_clock::duration step;   // each single wait
  std::chrono::steady_clock::duration close;  // close_notify; closing never changes an outcome
};

// How the TLS session begins: after the server's yes to STARTTLS, or right
// after connecting (implicit TLS, as on ports 465 and 993).
enum class TlsStart { AfterStartTls, FromFirstByte };

// What a read that a wake-up may end brought: the bytes that came (also when
// the wake-up won, as they must not be lost), whether the wake-up ended it,
// and the transport's error otherwise.
struct WakeableRead {
  std::string_view bytes;  // valid until the next read
  bool woken = false;
  utils::Error error;
};

// What a reader cuts out of the stream: Reply for a reader whose Next()
// gives utils::Result<std::optional<Reply>>.
template <typename Next>
struct ReadItem;
template <typename T>
struct ReadItem<utils::Result<std::optional<T>>> {
  using type = T;
};
template <typename Reader>
using ItemOf = typename ReadItem<decltype(std::declval<Reader&>().Next())>::type;

class StepWatchdog;

class ClientStream {
 public:
  using Clock = std::chrono::steady_clock;

  // `protocol`'s texts must outlive the stream (string literals do).
  ClientStream(boost::asio::any_io_executor executor, const Protocol& protocol);
  ~ClientStream();
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // Bounds every wait from now on, besides the limit of each step. Unset: the
  // steps' limits alone.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Resolves `host` and connects to the first of its addresses that accepts.
  // `address` ("host:port") names the target in errors.
  boost::asio::awaitable<utils::Error> Connect(const std::string& host, const std::string& port,
                                               std::string_view address);

  // The client handshake, verifying the certificate for `host`. Refused when
  // `unreadBytes` says the server has already sent bytes beyond its last
  // reply: they would otherwise be read as if they had come through the
  // encrypted channel.
  boost::asio::awaitable<utils::Error> StartTls(const std::string& host, TlsStart start, bool unreadBytes);

  // The next item already complete in `reader` (a reader has
  // `utils::Result<std::optional<Item>> Next()` and `Append(bytes)`), or
  // nullopt. An unreadable item fails the stream.
  template <typename Reader>
  utils::Result<std::optional<ItemOf<Reader>>> Take(Reader& reader);

  // How long one Read may wait: the per-step limit, or all the time left
  // before the deadline (for an answer that may take minutes; only with a
  // deadline set).
  enum class Wait { Step, UntilDeadline };

  // One complete item: read until `reader` cuts one. `what` names it in
  // errors ("the greeting"). One bound for the whole item, so a server that
  // trickles bytes cannot stretch it.
  template <typename Reader>
  boost::asio::awaitable<utils::Result<ItemOf<Reader>>> Read(Reader& reader, std::string_view what,
                                                             Wait wait = Wait::Step);

  // Some bytes, or the end of the wait once `timer` fires or is cancelled.
  // Not bounded by the step limit: the caller bounds the wait through the
  // timer. `doing` names the wait in errors.
  boost::asio::awaitable<WakeableRead> ReadSomeOrWake(std::string_view doing, boost::asio::steady_timer& timer);

  // Writes all of `bytes`. `what` names them in errors ("EHLO"); the bytes
  // themselves never appear in an error.
  boost::asio::awaitable<utils::Error> Write(std::string_view bytes, std::string_view what);

  // Empty while the stream is usable; otherwise the error for `doing` on a
  // stream that has already failed ("smtp: connection already failed before
  // sending EHLO").
  utils::Error FailedBefore(std::string_view doing) const;

  // For a dialogue gone out of step above the transport (a reply nobody
  // asked for): marks the stream unusable and hands back `error`.
  utils::Error Fail(utils::Error error);

  bool Encrypted() const { return tls_.has_value(); }
  // False after a time-out, a transport failure or an unreadable item: the
  // byte stream is out of step, so nothing more is sent.
  bool Usable() const { return usable_; }
  // What the handshake negotiated; only after StartTls succeeded.
  TlsFacts TlsSession();

  // Closes the connection; an intact encrypted one exchanges close_notify
  // first, within the protocol's close bound.
  boost::asio::awaitable<void> Close();

 private:
  struct Bound {
    Clock::time_point at;
    bool byDeadline = false;
    Clock::duration step{};
  };
  Bound bound(Clock::duration step) const;
  utils::Error timedOut(std::string_view doing, const Bound& b);
  utils::Error transportError(std::string_view doing, const boost::system::error_code& ec);
  // Some bytes within `b`, or the error that ended the stream.
  boost::asio::awaitable<utils::Result<std::string_view>> readSome(std::string_view doing, const Bound& b);
  boost::asio::ip::tcp::socket& tcp();

  boost::asio::any_io_executor executor_;
  Protocol protocol_;
  Clock::time_point deadline_ = Clock::time_point::max();
  boost::asio::ip::tcp::socket socket_;  // moved into tls_ by StartTls
  std::optional<TlsSocket> tls_;
  std::array<char, 4096> chunk_{};
  std::shared_ptr<StepWatchdog> watchdog_;  // bounds every wait but ReadSomeOrWake's
  bool usable_ = true;
};

template <typename Reader>
utils::Result<std::optional<ItemOf<Reader>>> ClientStream::Take(Reader& reader) {
  utils::Result<std::optional<ItemOf<Reader>>> next = reader.Next();
  if (!next) {
    usable_ = false;
    return next.error();
  }
  return next;
}

template <typename Reader>
boost::asio::awaitable<utils::Result<ItemOf<Reader>>> ClientStream::Read(Reader& reader, std::string_view what,
                                                                         Wait wait) {
  const std::string doing = "waiting for " + std::string(what);
  if (utils::Error err = FailedBefore(doing)) co_return err;
  const Bound b = wait == Wait::Step ? bound(protocol_.step) : Bound{deadline_, true, {}};
  for (;;) {
    utils::Result<std::optional<ItemOf<Reader>>> next = Take(reader);
    if (!next) co_return next.error();
    if (*next) co_return std::move(**next);
    utils::Result<std::string_view> bytes = co_await readSome(doing, b);
    if (!bytes) co_return bytes.error();
    reader.Append(*bytes);
  }
}

}  // namespace metrics::net
