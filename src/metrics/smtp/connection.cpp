/*
 * Runs one SMTP conversation on top of net::ClientStream, which does the connecting, waiting,
 * writing and TLS, while reader_ cuts the incoming bytes into replies. Command() writes a line and
 * then reads its reply; the two ReadReply variants only read. Replies and failures from all three
 * pass through keep(), which files them under the current step.
 */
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

void SmtpConnection::keep(std::string command, const utils::Result<Reply>& reply) {
  // Nothing is recorded until KeepExchanges has supplied a vector.
  if (!exchanges_) return;
  Exchange exchange{.step = step_, .command = std::move(command)};
  // On failure the exchange is still filed, with code 0 and an empty reply.
  if (reply) {
    exchange.code = reply->code;
    exchange.reply = reply->Text();
  }
  exchanges_->push_back(std::move(exchange));
}

boost::asio::awaitable<utils::Result<Reply>> SmtpConnection::ReadReply(std::string_view what) {
  utils::Result<Reply> reply = co_await stream_.Read(reader_, what);
  keep("", reply);
  co_return reply;
}

boost::asio::awaitable<utils::Result<Reply>> SmtpConnection::ReadReplyUntilDeadline(std::string_view what) {
  utils::Result<Reply> reply = co_await stream_.Read(reader_, what, net::ClientStream::Wait::UntilDeadline);
  keep("", reply);
  co_return reply;
}

boost::asio::awaitable<utils::Error> SmtpConnection::Write(std::string_view bytes, std::string_view what) {
  return stream_.Write(bytes, what);
}

boost::asio::awaitable<utils::Result<Reply>> SmtpConnection::Command(std::string_view line, std::string_view name,
                                                                     std::string_view shown) {
  // A local of this coroutine, so the bytes outlive the awaited write.
  std::string wire(line);
  wire += "\r\n";
  // Only the recorded copy is masked; the wire gets the line as given. An empty `shown` counts as
  // not given.
  std::string kept = shown.empty() ? mask_.Apply(std::string(line)) : std::string(shown);
  if (utils::Error err = co_await Write(wire, name)) {
    // After a failed write no reply is awaited, but the attempted command is still recorded.
    keep(std::move(kept), err);
    co_return err;
  }
  utils::Result<Reply> reply = co_await stream_.Read(reader_, fmt::format("the reply to {}", name));
  keep(std::move(kept), reply);
  co_return reply;
}

boost::asio::awaitable<utils::Error> SmtpConnection::StartTls(const std::string& host, net::TlsStart start) {
  // Only the reader knows whether bytes beyond the last reply have arrived, so its state is passed
  // to the stream.
  return stream_.StartTls(host, start, reader_.HasPendingBytes());
}

}  // namespace metrics::smtp
