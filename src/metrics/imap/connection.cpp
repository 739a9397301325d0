/*
 * Joins a general network stream to the parser of IMAP responses. Most methods pass straight
 * through to stream_ with the IMAP settings in kImap, while reader_ holds received bytes until
 * they form a whole response. Read and ReadUntil share that reader, so bytes left over by one are
 * there for the other.
 */
#include "metrics/imap/connection.h"

#include "metrics/imap/limits.h"

namespace metrics::imap {

// Errors begin with "imap: "; a wait cut short by the deadline names the
// round's.
constexpr net::Protocol kImap{.name = "imap",
                              .deadline = "the round's deadline",
                              .upgrade = "TLS",
                              .hintPlainText = false,
                              .step = limits::kStep,
                              .close = limits::kClose};

ImapConnection::ImapConnection(boost::asio::any_io_executor executor) : stream_(std::move(executor), kImap) {}

boost::asio::awaitable<utils::Error> ImapConnection::Connect(const std::string& host, const std::string& port,
                                                             std::string_view address) {
  return stream_.Connect(host, port, address);
}

boost::asio::awaitable<utils::Error> ImapConnection::StartTls(const std::string& host, net::TlsStart start) {
  // Only reader_ knows whether bytes received before the handshake are still unread, so that is
  // passed along with the request.
  return stream_.StartTls(host, start, reader_.HasPendingBytes());
}

boost::asio::awaitable<utils::Result<Response>> ImapConnection::Read(std::string_view what) {
  return stream_.Read(reader_, what);
}

boost::asio::awaitable<utils::Result<std::optional<Response>>> ImapConnection::ReadUntil(Wakeup& wakeup) {
  constexpr std::string_view kDoing = "waiting for news from the server";
  if (utils::Error err = stream_.FailedBefore(kDoing)) co_return err;
  for (;;) {
    // Responses already buffered are handed out before the wakeup is checked, so a wakeup that is
    // due does not hold them back. An empty optional means that no whole response is there yet.
    utils::Result<std::optional<Response>> next = stream_.Take(reader_);
    if (!next || *next) co_return next;
    if (wakeup.Due()) co_return std::optional<Response>();
    // Bytes that came as the wait ended wait in the reader for the next read.
    net::WakeableRead got = co_await stream_.ReadSomeOrWake(kDoing, wakeup.Timer());
    // Appended before either return below, so a response that arrived in part is completed by a
    // later read and not lost.
    reader_.Append(got.bytes);
    if (got.woken) co_return std::optional<Response>();
    if (got.error) co_return got.error;
  }
}

boost::asio::awaitable<utils::Error> ImapConnection::Write(std::string_view bytes, std::string_view what) {
  return stream_.Write(bytes, what);
}

}  // namespace metrics::imap
