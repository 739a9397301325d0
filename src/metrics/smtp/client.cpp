#include "metrics/smtp/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <exception>

#include "metrics/smtp/address.h"
#include "metrics/smtp/auth.h"
#include "metrics/smtp/connection.h"
#include "metrics/smtp/data_writer.h"
#include "metrics/smtp/extensions.h"
#include "metrics/smtp/reply.h"

namespace metrics::smtp {

namespace asio = boost::asio;
using asio::awaitable;
using utils::Error;

namespace {

constexpr const char* kLineBreakError = "smtp: A line must not contain CR or LF";
// We always introduce ourselves as "localhost", never by the machine's name.
constexpr const char* kEhlo = "EHLO localhost";
constexpr const char* kHelo = "HELO localhost";

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// The state of one dialogue; the steps below follow it in order.
class Submission {
 public:
  Submission(asio::any_io_executor executor, std::chrono::steady_clock::time_point deadline, std::string message,
             ServerConfig cfg)
      : conn_(std::move(executor), deadline), message_(std::move(message)), cfg_(std::move(cfg)) {}

  awaitable<Error> Run() {
    const std::string address = FormatAddress(cfg_.SMTPHost, cfg_.SMTPPort);
    if (Error err = SplitHostPort(address, dialled_)) co_return err;
    Error result = co_await conn_.Connect(dialled_, address);
    if (!result) result = co_await converse();
    co_await finish();
    co_return result;
  }

 private:
  // Everything up to an accepted DATA. The message itself is handed over in
  // finish(), whatever the outcome here.
  awaitable<Error> converse() {
    Reply reply;
    if (Error err = co_await conn_.ReadReply(reply, "the greeting")) co_return err;
    if (reply.code != 220) co_return ReplyError(reply);

    if (Error err = co_await hello()) co_return err;
    if (!helloRefused_ && extensions_.Has("STARTTLS"))
      if (Error err = co_await startTls()) co_return err;
    if (!cfg_.Username.empty())
      if (Error err = co_await authenticate()) co_return err;

    if (hasLineBreak(cfg_.From)) co_return Error(kLineBreakError);
    if (helloRefused_) co_return helloRefused_;
    std::string mail = fmt::format("MAIL FROM:<{}>", cfg_.From);
    if (extensions_.Has("8BITMIME")) mail += " BODY=8BITMIME";
    if (extensions_.Has("SMTPUTF8")) mail += " SMTPUTF8";
    if (Error err = co_await conn_.Command(mail, "MAIL FROM", reply)) co_return err;
    if (reply.code != 250) co_return ReplyError(reply);

    if (hasLineBreak(cfg_.To)) co_return Error(kLineBreakError);
    if (Error err = co_await conn_.Command(fmt::format("RCPT TO:<{}>", cfg_.To), "RCPT TO", reply)) co_return err;
    if (reply.code < 250 || reply.code > 259) co_return ReplyError(reply);

    if (Error err = co_await conn_.Command("DATA", "DATA", reply)) co_return err;
    if (reply.code != 354) co_return ReplyError(reply);
    dataOpen_ = true;
    co_return Error{};
  }

  // EHLO, or HELO when EHLO is refused. A refused HELO does not end the
  // dialogue here: it is remembered and returned by the next step that needs
  // a greeted session. Only a broken connection ends it at once.
  awaitable<Error> hello() {
    Reply reply;
    if (Error err = co_await conn_.Command(kEhlo, "EHLO", reply)) co_return err;
    if (reply.code == 250) {
      extensions_ = Extensions::FromEhloReply(reply);
      co_return Error{};
    }
    if (Error err = co_await conn_.Command(kHelo, "HELO", reply)) co_return err;
    if (reply.code != 250) helloRefused_ = ReplyError(reply);
    co_return Error{};
  }

  // The upgrade, then EHLO again: what the server offered in the clear may
  // have been tampered with, so only the encrypted list counts.
  awaitable<Error> startTls() {
    Reply reply;
    if (Error err = co_await conn_.Command("STARTTLS", "STARTTLS", reply)) co_return err;
    if (reply.code != 220) co_return ReplyError(reply);
    if (Error err = co_await conn_.StartTls(dialled_.host)) co_return err;
    if (Error err = co_await conn_.Command(kEhlo, "EHLO", reply)) co_return err;
    if (reply.code != 250) co_return ReplyError(reply);
    extensions_ = Extensions::FromEhloReply(reply);
    co_return Error{};
  }

  // AUTH PLAIN, sent whether or not the server announced it. The client
  // refuses by itself to send the password in the clear to another machine
  // or to a host other than the configured one.
  awaitable<Error> authenticate() {
    if (helloRefused_) co_return helloRefused_;
    if (Error refusal = CheckPlainAllowed(conn_.Encrypted(), dialled_.host, cfg_.SMTPHost)) {
      co_await quit();
      co_return refusal;
    }
    Reply reply;
    if (Error err = co_await conn_.Command(PlainAuthCommand(cfg_.Username, cfg_.Password), "AUTH", reply))
      co_return err;
    if (reply.code == 235) co_return Error{};
    Error failure = reply.code == 334 ? ChallengeError(reply.Text()) : ReplyError(reply);
    if (conn_.Usable()) co_await conn_.Command("*", "*", reply);  // cancels the exchange; the answer does not matter
    co_await quit();
    co_return failure;
  }

  awaitable<void> quit() {
    Reply ignored;
    if (conn_.Usable()) co_await conn_.Command("QUIT", "QUIT", ignored);
  }

  // Every way out ends here. Once DATA was accepted the message, its end
  // line and the server's answer to it go over the wire; that answer does
  // not change the outcome. No QUIT: the connection is simply closed.
  awaitable<void> finish() {
    if (dataOpen_ && conn_.Usable()) {
      DataWriter writer;
      std::string wire = writer.Write(message_);
      wire += writer.Close();
      Reply ignored;
      if (!co_await conn_.Write(wire, "the message")) co_await conn_.ReadReply(ignored, "the reply to the end of data");
    }
    co_await conn_.Close();
  }

  SmtpConnection conn_;
  std::string message_;
  ServerConfig cfg_;
  HostPort dialled_;
  Extensions extensions_;
  Error helloRefused_;
  bool dataOpen_ = false;
};

awaitable<Error> submit(std::string message, ServerConfig cfg, std::chrono::steady_clock::time_point deadline) {
  Submission submission(co_await asio::this_coro::executor, deadline, std::move(message), std::move(cfg));
  co_return co_await submission.Run();
}

}  // namespace

awaitable<Error> SendMail(std::string message, ServerConfig cfg, std::chrono::steady_clock::time_point deadline) {
  // A strand of its own: the timers that bound each wait run beside the I/O
  // they cancel, and the caller's executor may have several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  try {
    co_return co_await asio::co_spawn(strand, submit(std::move(message), std::move(cfg), deadline),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    // Only resource exhaustion gets here; the prober must live on.
    co_return Error(fmt::format("smtp: {}", e.what()));
  }
}

}  // namespace metrics::smtp
