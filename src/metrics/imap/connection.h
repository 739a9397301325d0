#pragma once
// One client connection to an IMAP server: TCP, encrypted at once (port 993)
// or after STARTTLS, every wait bounded by the per-step limit and the
// deadline of the round it belongs to. Responses are cut by a
// ResponseReader. Used from one coroutine at a time on one strand; not
// thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/imap/response.h"
#include "metrics/imap/wakeup.h"
#include "utils/error.h"
#include "utils/result.h"

namespace metrics::imap {

class ImapConnection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ImapConnection(boost::asio::any_io_executor executor);

  // Bounds every wait from now on, besides the limit of each step. Unset: the
  // steps' limits alone.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Resolves `host` and connects to the first of its addresses that accepts.
  // `address` ("host:port") names the target in errors.
  boost::asio::awaitable<utils::Error> Connect(const std::string& host, const std::string& port,
                                               std::string_view address);

  // The client handshake, verifying the certificate for `host`: at once for
  // implicit TLS, or after the server's OK to STARTTLS. Refuses when the
  // server has already sent bytes beyond that OK: they would otherwise be
  // read as if they had come through the encrypted channel.
  boost::asio::awaitable<utils::Error> StartTls(const std::string& host);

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
  utils::Error Fail(utils::Error error) { return failed(std::move(error)); }

  bool Encrypted() const { return tls_.has_value(); }
  // False after a time-out, a transport failure or an unreadable response:
  // the byte stream is out of step, so nothing more is sent.
  bool Usable() const { return usable_; }

  // Closes the connection; an intact encrypted one exchanges close_notify
  // first, within limits::kClose.
  boost::asio::awaitable<void> Close();

 private:
  struct Bound {
    Clock::time_point at;
    bool byDeadline = false;
    Clock::duration step{};
  };
  Bound bound(Clock::duration step) const;
  utils::Error failed(utils::Error error);
  utils::Error timedOut(std::string_view doing, const Bound& b);
  utils::Error transportError(std::string_view doing, const boost::system::error_code& ec);
  // Takes the next response out of the reader: an error, a response, or
  // nullopt when more bytes are needed.
  utils::Result<std::optional<Response>> take();
  boost::asio::ip::tcp::socket& tcp();

  boost::asio::any_io_executor executor_;
  Clock::time_point deadline_ = Clock::time_point::max();
  boost::asio::ip::tcp::socket socket_;  // moved into tls_ by StartTls
  std::optional<boost::asio::ssl::context> tlsContext_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
  ResponseReader reader_;
  std::array<char, 4096> chunk_{};
  bool usable_ = true;
};

}  // namespace metrics::imap
