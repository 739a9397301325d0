#include "metrics/smtp/connection.h"

#include <fmt/format.h>

#include "metrics/smtp/limits.h"

namespace metrics::smtp {

namespace {

// Errors begin with "smtp: "; a wait cut short by the deadline names the
// submission's. Only SMTP's implicit TLS hints at a server speaking plain text.
constexpr net::Protocol smtpProtocol(SmtpConnection::Clock::duration step) {
  return {.name = "smtp",
          .deadline = "the submission's deadline",
          .upgrade = "STARTTLS",
          .hintPlainText = true,
          .step = step,
          .close = limits::kTlsShutdown};
}

}  // namespace

SmtpConnection::SmtpConnection(boost::asio::any_io_executor executor, Clock::time_point deadline, Clock::duration step)
    : stream_(std::move(executor), smtpProtocol(step)) {
  stream_.SetDeadline(deadline);
}

boost::asio::awaitable<utils::Error> SmtpConnection::Connect(const HostPort& target, std::string_view address) {
  return stream_.Connect(target.host, target.port, address);
}

boost::asio::awaitable<utils::Result<Reply>> SmtpConnection::ReadReply(std::string_view what) {
  return stream_.Read(reader_, what);
}

boost::asio::awaitable<utils::Result<Reply>> SmtpConnection::ReadReplyUntilDeadline(std::string_view what) {
  return stream_.Read(reader_, what, net::ClientStream::Wait::UntilDeadline);
}

boost::asio::awaitable<utils::Error> SmtpConnection::Write(std::string_view bytes, std::string_view what) {
  return stream_.Write(bytes, what);
}

boost::asio::awaitable<utils::Result<Reply>> SmtpConnection::Command(std::string_view line, std::string_view name) {
  std::string wire(line);
  wire += "\r\n";
  if (utils::Error err = co_await Write(wire, name)) co_return err;
  co_return co_await ReadReply(fmt::format("the reply to {}", name));
}

boost::asio::awaitable<utils::Error> SmtpConnection::StartTls(const std::string& host, net::TlsStart start) {
  return stream_.StartTls(host, start, reader_.HasPendingBytes());
}

}  // namespace metrics::smtp
