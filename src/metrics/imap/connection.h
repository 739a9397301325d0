#pragma once
// One client connection to an IMAP server: the shared client stream
// (net/client_stream.h), encrypted at once (port 993) or after STARTTLS,
// every wait bounded by the per-step limit and the deadline of the round it
// belongs to, and a ResponseReader that cuts its bytes into responses. Used
// from one coroutine at a time on one strand; not thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/imap/response.h"
#include "metrics/imap/wakeup.h"
#include "metrics/net/client_stream.h"
#include "utils/error.h"
#include "utils/result.h"

namespace metrics::imap {

class ImapConnection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ImapConnection(boost::asio::any_io_executor executor);

  // Bounds every wait from now on, besides the limit of each step. Unset: the
  // steps' limits alone.
  void SetDeadline(Clock::time_point deadline) { stream_.SetDeadline(deadline); }

  // Resolves `host` and connects to the first of its addresses that accepts.
  // `address` ("host:port") names the target in errors.
  boost::asio::awaitable<utils::Error> Connect(const std::string& host, const std::string& port,
                                               std::string_view address);

  // The client handshake, verifying the certificate for `host`: at once for
  // implicit TLS, or after the server's OK to STARTTLS. Refuses when the
  // server has already sent bytes beyond that OK: they would otherwise be
  // read as if they had come through the encrypted channel.
  boost::asio::awaitable<utils::Error> StartTls(const std::string& host, net::TlsStart start);

  // One complete response. `what` names it in errors ("the greeting").
  boost::asio::awaitable<utils::Result<Response>> Read(std::string_view what);

  // One complete response, or nullopt once `wakeup` is due (rung, or its
  // limit passed) before one is complete. Not bounded by the step limit: the
  // caller bounds the wait through the wake-up. Bytes that arrive as the wait
  // ends are kept for the next read, never dropped.
  boost::asio::awaitable<utils::Result<std::optional<Response>>> ReadUntil(Wakeup& wakeup);

  // Writes all of `bytes`. `what` names them in errors ("LOGIN"); the bytes
  // themselves never appear in an error.
  boost::asio::awaitable<utils::Error> Write(std::string_view bytes, std::string_view what);

  // For a dialogue gone out of step above the transport (a reply nobody
  // asked for): marks the connection unusable and hands back `error`.
  utils::Error Fail(utils::Error error) { return stream_.Fail(std::move(error)); }

  bool Encrypted() const { return stream_.Encrypted(); }
  // False after a time-out, a transport failure or an unreadable response:
  // the byte stream is out of step, so nothing more is sent.
  bool Usable() const { return stream_.Usable(); }

  // Closes the connection; an intact encrypted one exchanges close_notify
  // first, within limits::kClose.
  boost::asio::awaitable<void> Close() { return stream_.Close(); }

 private:
  net::ClientStream stream_;
  ResponseReader reader_;
};

}  // namespace metrics::imap
