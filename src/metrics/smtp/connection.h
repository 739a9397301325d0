#pragma once
// One client connection to an SMTP server: the shared client stream
// (net/client_stream.h), upgraded to TLS at most once, every wait bounded by
// the per-step limit and the submission's deadline, and a ReplyReader that
// cuts its bytes into replies. Used from one coroutine at a time on one
// strand; not thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/net/client_stream.h"
#include "metrics/smtp/address.h"
#include "metrics/smtp/reply.h"
#include "metrics/smtp/send_report.h"
#include "utils/error.h"
#include "utils/result.h"

namespace metrics::smtp {

class SmtpConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Every wait is bounded by `step` and `deadline`, but ReadReplyUntilDeadline
  // by `deadline` alone.
  SmtpConnection(boost::asio::any_io_executor executor, Clock::time_point deadline, Clock::duration step);

  // Every reply read from now on has the forms of a password masked, and
  // so has every command kept by KeepExchanges.
  void MaskInReplies(net::SecretMask mask) {
    mask_ = mask;
    reader_.MaskWith(std::move(mask));
  }

  // From now on each command and reply is also appended to `into`, filed
  // under the step last named by InStep. `into` must outlive the connection.
  void KeepExchanges(std::vector<Exchange>* into) { exchanges_ = into; }
  void InStep(Step step) { step_ = step; }

  // Resolves the host and connects to the first of its addresses that
  // accepts. `address` names the target in errors.
  boost::asio::awaitable<utils::Error> Connect(const HostPort& target, std::string_view address);

  // One complete reply. `what` names it in errors ("the greeting").
  boost::asio::awaitable<utils::Result<Reply>> ReadReply(std::string_view what);

  // One complete reply, waited for up to the deadline rather than the step
  // limit: for a server that may work for minutes before it answers.
  boost::asio::awaitable<utils::Result<Reply>> ReadReplyUntilDeadline(std::string_view what);

  // Writes all of `bytes`. `what` names them in errors ("EHLO"); the bytes
  // themselves never appear in an error.
  boost::asio::awaitable<utils::Error> Write(std::string_view bytes, std::string_view what);

  // `line` with CR LF, then its reply; `name` is the command's name. The
  // exchange keeps `shown` in place of the line when given: for a line that
  // carries a secret in a form the mask may not know.
  boost::asio::awaitable<utils::Result<Reply>> Command(std::string_view line, std::string_view name,
                                                       std::string_view shown = {});

  // Runs the client handshake, verifying the certificate for `host`.
  // Refuses when the server has already sent bytes beyond the last reply:
  // they would otherwise be read as if they had come through the encrypted
  // channel.
  boost::asio::awaitable<utils::Error> StartTls(const std::string& host,
                                                net::TlsStart start = net::TlsStart::AfterStartTls);

  bool Encrypted() const { return stream_.Encrypted(); }
  // What the handshake negotiated; only after StartTls succeeded.
  TlsFacts TlsSession() { return stream_.TlsSession(); }
  // False after a timeout, a transport failure or an unreadable reply: the
  // byte stream is out of step (what comes next could be taken for the
  // answer to the next command), so nothing more is sent.
  bool Usable() const { return stream_.Usable(); }

  // Closes the connection; an intact encrypted one exchanges close_notify
  // first, within its own short bound.
  boost::asio::awaitable<void> Close() { return stream_.Close(); }

 private:
  void keep(std::string command, const utils::Result<Reply>& reply);

  net::ClientStream stream_;
  ReplyReader reader_;
  net::SecretMask mask_;
  std::vector<Exchange>* exchanges_ = nullptr;
  Step step_ = Step::Connect;
};

}  // namespace metrics::smtp
