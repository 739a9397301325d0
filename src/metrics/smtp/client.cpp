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
             Settings settings)
      : conn_(std::move(executor), deadline), message_(std::move(message)), settings_(std::move(settings)) {}

  awaitable<Error> Run() {
    const std::string address = FormatAddress(settings_.host, settings_.port);
    utils::Result<HostPort> dialled = SplitHostPort(address);
    if (!dialled) co_return dialled.error();
    dialled_ = *std::move(dialled);
    Error result = co_await conn_.Connect(dialled_, address);
    if (!result) result = co_await converse();
    co_await finish();
    co_return result;
  }

 private:
  // Everything up to an accepted DATA. The message itself is handed over in
  // finish(), whatever the outcome here.
  awaitable<Error> converse() {
    utils::Result<Reply> greeting = co_await conn_.ReadReply("the greeting");
    if (!greeting) co_return greeting.error();
    if (greeting->code != 220) co_return ReplyError(*greeting);

    if (Error err = co_await hello()) co_return err;
    if (!helloRefused_ && extensions_.Has("STARTTLS"))
      if (Error err = co_await startTls()) co_return err;
    if (!settings_.username.empty())
      if (Error err = co_await authenticate()) co_return err;

    if (hasLineBreak(settings_.from)) co_return Error(kLineBreakError);
    if (helloRefused_) co_return helloRefused_;
    std::string mail = fmt::format("MAIL FROM:<{}>", settings_.from);
    if (extensions_.Has("8BITMIME")) mail += " BODY=8BITMIME";
    if (extensions_.Has("SMTPUTF8")) mail += " SMTPUTF8";
    utils::Result<Reply> sender = co_await conn_.Command(mail, "MAIL FROM");
    if (!sender) co_return sender.error();
    if (sender->code != 250) co_return ReplyError(*sender);

    if (hasLineBreak(settings_.to)) co_return Error(kLineBreakError);
    utils::Result<Reply> recipient = co_await conn_.Command(fmt::format("RCPT TO:<{}>", settings_.to), "RCPT TO");
    if (!recipient) co_return recipient.error();
    if (recipient->code < 250 || recipient->code > 259) co_return ReplyError(*recipient);

    utils::Result<Reply> data = co_await conn_.Command("DATA", "DATA");
    if (!data) co_return data.error();
    if (data->code != 354) co_return ReplyError(*data);
    dataOpen_ = true;
    co_return Error{};
  }

  // EHLO, or HELO when EHLO is refused. A reply to EHLO that can't be read
  // as one counts as a refusal too: a server that garbles its EHLO answer
  // may well speak plain HELO. A refused HELO does not end the dialogue
  // here: it is remembered and returned by the next step that needs a
  // greeted session. Only a broken connection (closed, timed out) ends it at
  // once.
  awaitable<Error> hello() {
    utils::Result<Reply> ehlo = co_await conn_.Command(kEhlo, "EHLO");
    if (!ehlo && !conn_.RecoverFromBadReply()) co_return ehlo.error();
    if (ehlo && ehlo->code == 250) {
      extensions_ = Extensions::FromEhloReply(*ehlo);
      co_return Error{};
    }
    utils::Result<Reply> helo = co_await conn_.Command(kHelo, "HELO");
    if (!helo) co_return helo.error();
    if (helo->code != 250) helloRefused_ = ReplyError(*helo);
    co_return Error{};
  }

  // The upgrade, then EHLO again: what the server offered in the clear may
  // have been tampered with, so only the encrypted list counts.
  awaitable<Error> startTls() {
    utils::Result<Reply> ready = co_await conn_.Command("STARTTLS", "STARTTLS");
    if (!ready) co_return ready.error();
    if (ready->code != 220) co_return ReplyError(*ready);
    if (Error err = co_await conn_.StartTls(dialled_.host)) co_return err;
    utils::Result<Reply> ehlo = co_await conn_.Command(kEhlo, "EHLO");
    if (!ehlo) co_return ehlo.error();
    if (ehlo->code != 250) co_return ReplyError(*ehlo);
    extensions_ = Extensions::FromEhloReply(*ehlo);
    co_return Error{};
  }

  // AUTH PLAIN, sent whether or not the server announced it. The client
  // refuses by itself to send the password in the clear to another machine
  // or to a host other than the configured one.
  awaitable<Error> authenticate() {
    if (helloRefused_) co_return helloRefused_;
    if (Error refusal = CheckPlainAllowed(conn_.Encrypted(), dialled_.host, settings_.host)) {
      co_await quit();
      co_return refusal;
    }
    utils::Result<Reply> auth =
        co_await conn_.Command(PlainAuthCommand(settings_.username, settings_.password), "AUTH");
    if (!auth) co_return auth.error();
    if (auth->code == 235) co_return Error{};
    Error failure = auth->code == 334 ? ChallengeError(auth->Text()) : ReplyError(*auth);
    // "*" cancels the exchange; neither its answer nor a failure to get one changes the outcome.
    if (conn_.Usable()) (void)co_await conn_.Command("*", "*");
    co_await quit();
    co_return failure;
  }

  awaitable<void> quit() {
    // The dialogue is over either way: a refused or lost QUIT changes nothing.
    if (conn_.Usable()) (void)co_await conn_.Command("QUIT", "QUIT");
  }

  // Every way out ends here. Once DATA was accepted the message, its end
  // line and the server's answer to it go over the wire; that answer does
  // not change the outcome. No QUIT: the connection is simply closed.
  awaitable<void> finish() {
    if (dataOpen_ && conn_.Usable()) {
      DataWriter writer;
      std::string wire = writer.Write(message_);
      wire += writer.Close();
      // The answer to the end of data is read to keep the dialogue tidy; it
      // does not change the outcome, and neither does a failure to get it.
      if (!co_await conn_.Write(wire, "the message")) (void)co_await conn_.ReadReply("the reply to the end of data");
    }
    co_await conn_.Close();
  }

  SmtpConnection conn_;
  std::string message_;
  Settings settings_;
  HostPort dialled_;
  Extensions extensions_;
  Error helloRefused_;
  bool dataOpen_ = false;
};

awaitable<Error> submit(std::string message, Settings settings, std::chrono::steady_clock::time_point deadline) {
  Submission submission(co_await asio::this_coro::executor, deadline, std::move(message), std::move(settings));
  co_return co_await submission.Run();
}

}  // namespace

awaitable<Error> SendMail(std::string message, Settings settings, std::chrono::steady_clock::time_point deadline) {
  // A strand of its own: the timers that bound each wait run beside the I/O
  // they cancel, and the caller's executor may have several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  try {
    co_return co_await asio::co_spawn(strand, submit(std::move(message), std::move(settings), deadline),
                                      asio::use_awaitable);
  } catch (const std::exception& e) {
    // Only resource exhaustion gets here; the prober must live on.
    co_return Error(fmt::format("smtp: {}", e.what()));
  }
}

}  // namespace metrics::smtp
