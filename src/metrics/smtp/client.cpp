#include "metrics/smtp/client.h"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <memory>

#include "async/spawn.h"
#include "async/strand.h"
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
constexpr const char* kStartTlsRequired = "smtp: the server does not offer STARTTLS and tls: require is set";

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Times the steps of one dialogue into its report. The step begun and not
// yet ended is the report's failed step, so a submission that ends early,
// for whatever reason, names the step it was in.
class StepClock {
 public:
  using Clock = std::chrono::steady_clock;

  StepClock(SendReport& report, SmtpConnection& conn) : report_(report), conn_(conn) {}

  // The connection files the exchanges from now on under `step`.
  void Begin(Step step) {
    report_.failedStep = step;
    conn_.InStep(step);
    started_ = Clock::now();
  }
  void End() {
    if (!report_.failedStep) return;
    report_.steps.emplace_back(*report_.failedStep, Clock::now() - started_);
    report_.failedStep.reset();
  }
  // A failure that only surfaces in a later step but belongs to `step`.
  Error Blame(Step step, Error error) {
    report_.failedStep = step;
    return error;
  }

 private:
  SendReport& report_;
  SmtpConnection& conn_;
  Clock::time_point started_;
};

// The state of one dialogue; the steps below follow it in order.
class Submission {
 public:
  Submission(asio::any_io_executor executor, const Bounds& bounds, std::string message, Settings settings,
             SendReport& report)
      : conn_(std::move(executor), bounds.deadline, bounds.step),
        message_(std::move(message)),
        settings_(std::move(settings)),
        report_(report),
        steps_(report, conn_) {
    conn_.MaskInReplies(net::SecretMask(settings_.username, settings_.password));
    conn_.KeepExchanges(&report_.exchanges);
  }

  awaitable<Error> Run() {
    steps_.Begin(Step::Connect);
    const std::string address = FormatAddress(settings_.host, settings_.port);
    utils::Result<HostPort> dialled = SplitHostPort(address);
    if (!dialled) co_return dialled.error();
    dialled_ = *std::move(dialled);
    Error result = co_await conn_.Connect(dialled_, address);
    if (!result) {
      steps_.End();
      result = co_await converse();
    }
    co_await finish();
    co_return result;
  }

 private:
  // The whole dialogue, up to the server's answer to the end of data.
  awaitable<Error> converse() {
    if (settings_.tlsPolicy == TlsPolicy::Implicit)
      if (Error err = co_await implicitTls()) co_return err;

    steps_.Begin(Step::Greeting);
    utils::Result<Reply> greeting = co_await conn_.ReadReply("the greeting");
    if (!greeting) co_return greeting.error();
    if (greeting->code != 220) co_return ReplyError(*greeting);
    steps_.End();

    steps_.Begin(Step::Hello);
    if (Error err = co_await hello()) co_return err;
    // A refused HELO stays the open step: it fails the dialogue further on.
    if (!helloRefused_) steps_.End();

    if (Error err = co_await upgrade()) co_return err;
    if (!settings_.username.empty())
      if (Error err = co_await authenticate()) co_return err;

    steps_.Begin(Step::Envelope);
    if (hasLineBreak(settings_.from)) co_return Error(kLineBreakError);
    if (helloRefused_) co_return steps_.Blame(Step::Hello, helloRefused_);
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
    steps_.End();

    steps_.Begin(Step::Data);
    utils::Result<Reply> data = co_await conn_.Command("DATA", "DATA");
    if (!data) co_return data.error();
    if (data->code != 354) co_return ReplyError(*data);
    if (Error err = co_await handOver()) co_return err;
    steps_.End();
    co_return Error{};
  }

  // The message and the end of data, then the server's answer, which says
  // whether it took the message: anything but a 2xx is a failed submission.
  // A content filter may take minutes to answer, so the answer is waited for
  // up to the submission's deadline, not the per-step limit: a connection
  // dropped before it makes the server discard the message.
  awaitable<Error> handOver() {
    DataWriter writer;
    std::string wire = writer.Write(message_);
    wire += writer.Close();
    if (Error err = co_await conn_.Write(wire, "the message")) co_return err;
    utils::Result<Reply> taken = co_await conn_.ReadReplyUntilDeadline("the reply to the end of data");
    if (!taken) co_return taken.error();
    if (taken->code < 200 || taken->code > 299) co_return ReplyError(*taken);
    co_return Error{};
  }

  // EHLO, or HELO when EHLO is refused (a reply other than 250). A reply to
  // EHLO that can't be read as one fails the dialogue instead: the server
  // is out of step with us, and whatever it sends next (a late "250") would
  // be taken for the answer to the next command, every reply after it one
  // command late. A refused HELO does not end the dialogue here: it is
  // remembered and returned by the next step that needs a greeted session.
  awaitable<Error> hello() {
    utils::Result<Reply> ehlo = co_await conn_.Command(kEhlo, "EHLO");
    if (!ehlo) co_return ehlo.error();
    if (ehlo->code == 250) {
      extensions_ = Extensions::FromEhloReply(*ehlo);
      co_return Error{};
    }
    utils::Result<Reply> helo = co_await conn_.Command(kHelo, "HELO");
    if (!helo) co_return helo.error();
    if (helo->code != 250) helloRefused_ = ReplyError(*helo);
    co_return Error{};
  }

  // STARTTLS when offered, unless implicit TLS has already encrypted the
  // connection. Under TlsPolicy::Require a missing offer ends the dialogue:
  // going on in the clear is just what an attacker who strips the offer
  // wants.
  awaitable<Error> upgrade() {
    if (conn_.Encrypted()) co_return Error{};
    if (!helloRefused_ && extensions_.Has("STARTTLS")) co_return co_await startTls();
    if (settings_.tlsPolicy != TlsPolicy::Require) co_return Error{};
    if (helloRefused_) co_return steps_.Blame(Step::Hello, helloRefused_);
    steps_.Begin(Step::Tls);
    co_await quit();
    co_return Error(kStartTlsRequired);
  }

  // The upgrade, then EHLO again: what the server offered in the clear may
  // have been tampered with, so only the encrypted list counts.
  awaitable<Error> startTls() {
    steps_.Begin(Step::Tls);
    utils::Result<Reply> ready = co_await conn_.Command("STARTTLS", "STARTTLS");
    if (!ready) co_return ready.error();
    if (ready->code != 220) co_return ReplyError(*ready);
    if (Error err = co_await conn_.StartTls(dialled_.host)) co_return err;
    report_.tls = conn_.TlsSession();
    utils::Result<Reply> ehlo = co_await conn_.Command(kEhlo, "EHLO");
    if (!ehlo) co_return ehlo.error();
    if (ehlo->code != 250) co_return ReplyError(*ehlo);
    extensions_ = Extensions::FromEhloReply(*ehlo);
    steps_.End();
    co_return Error{};
  }

  // TLS from the first byte: the greeting already comes encrypted, and the
  // certificate is checked exactly as after STARTTLS.
  awaitable<Error> implicitTls() {
    steps_.Begin(Step::Tls);
    if (Error err = co_await conn_.StartTls(dialled_.host, net::TlsStart::FromFirstByte)) co_return err;
    report_.tls = conn_.TlsSession();
    steps_.End();
    co_return Error{};
  }

  // AUTH PLAIN, sent whether or not the server announced it. The client
  // refuses by itself to send the password in the clear to another machine
  // or to a host other than the configured one.
  awaitable<Error> authenticate() {
    steps_.Begin(Step::Auth);
    if (helloRefused_) co_return steps_.Blame(Step::Hello, helloRefused_);
    if (Error refusal = CheckPlainAllowed(conn_.Encrypted(), dialled_.host, settings_.host)) {
      co_await quit();
      co_return refusal;
    }
    // Kept without its payload: the user name and password in Base64.
    utils::Result<Reply> auth =
        co_await conn_.Command(PlainAuthCommand(settings_.username, settings_.password), "AUTH", "AUTH PLAIN ***");
    if (!auth) co_return auth.error();
    if (auth->code == 235) {
      steps_.End();
      co_return Error{};
    }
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

  // Every way out ends here. No QUIT: the connection is simply closed.
  awaitable<void> finish() { co_await conn_.Close(); }

  SmtpConnection conn_;
  std::string message_;
  Settings settings_;
  SendReport& report_;
  StepClock steps_;
  HostPort dialled_;
  Extensions extensions_;
  Error helloRefused_;
};

// The report is shared with the caller's frame rather than borrowed, so it
// stays valid on the strand whatever becomes of the caller's wait.
awaitable<Error> submit(std::string message, Settings settings, Bounds bounds, std::shared_ptr<SendReport> report) {
  Submission submission(co_await asio::this_coro::executor, bounds, std::move(message), std::move(settings), *report);
  co_return co_await submission.Run();
}

}  // namespace

awaitable<Error> SendMail(std::string message, Settings settings, Bounds bounds, SendReport* report) {
  // A strand of its own: the timers that bound each wait run beside the I/O
  // they cancel, and the caller's executor may have several threads.
  asio::any_io_executor strand = async::MakeStrand(co_await asio::this_coro::executor);
  auto seen = std::make_shared<SendReport>();
  // Only resource exhaustion throws in there; the prober must live on. The
  // report still names the step it happened in.
  const std::string name = "smtp submission to " + FormatAddress(settings.host, settings.port);
  Error result =
      co_await async::SpawnAndWait(strand, name, submit(std::move(message), std::move(settings), bounds, seen), "smtp");
  if (report != nullptr) *report = std::move(*seen);
  co_return result;
}

}  // namespace metrics::smtp
