// What SendMail reports beside its outcome: the steps it took and how long
// each lasted, the step that failed, and the TLS it ended up with.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "dialogue.h"
#include "metrics/smtp/send_report.h"

using namespace smtptest;
using metrics::smtp::Step;
using testsupport::SmtpServerOptions;
using testsupport::SmtpStep;

namespace {

using SendReport = SmtpClient;

std::vector<Step> stepsOf(const metrics::smtp::SendReport& report) {
  std::vector<Step> steps;
  for (const auto& [step, took] : report.steps) steps.push_back(step);
  return steps;
}

// Joined names make a failed comparison readable, with text such as `greeting hello` instead of
// raw enum values.
std::string namesOf(const std::vector<Step>& steps) {
  std::string names;
  for (Step s : steps) names += std::string(names.empty() ? "" : " ") + std::string(metrics::smtp::StepName(s));
  return names;
}

// Returns the first entry for the step. A missing one fails the test and counts as zero, which
// then falls short of the caller's lower bound as well.
std::chrono::nanoseconds durationOf(const metrics::smtp::SendReport& report, Step step) {
  for (const auto& [s, took] : report.steps)
    if (s == step) return took;
  ADD_FAILURE() << "no " << metrics::smtp::StepName(step) << " step";
  return {};
}

// The steps' durations are parts of the call: each positive, together no
// longer than the whole.
void expectPartsOfTheCall(const Outcome& out) {
  std::chrono::nanoseconds sum{};
  for (const auto& [step, took] : out.report.steps) {
    EXPECT_GT(took.count(), 0) << metrics::smtp::StepName(step);
    sum += took;
  }
  // Time booked under two steps could push the sum past the elapsed time, which converse() takes
  // around the whole submission.
  EXPECT_LE(sum.count(), out.elapsed.count());
}

// notAfter of the first certificate in `pem`, as seconds since the epoch,
// counted by OpenSSL's own difference of two times.
int64_t notAfterOf(const std::string& pem) {
  // The BIO reads from the string's own memory, so `pem` has to stay alive until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
  int days = 0, seconds = 0;
  // The checks run left to right, so a certificate that did not parse is not asked for its date.
  // The date still belongs to the certificate and has to be read before X509_free().
  const bool ok = cert && epoch && ASN1_TIME_diff(&days, &seconds, epoch, X509_get0_notAfter(cert)) == 1;
  ASN1_TIME_free(epoch);
  X509_free(cert);
  BIO_free(bio);
  EXPECT_TRUE(ok) << "cannot read notAfter";
  // Widened before multiplying, because 24856 days times 86400 is 2147558400, beyond a 32-bit int.
  // A difference of one day and 3600 seconds gives 90000.
  return int64_t(days) * 86400 + seconds;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each step pairs a pattern for the client's line with the server's reply. The pattern here is
// empty because the server speaks first; elsewhere dots and stars are escaped where they stand for
// themselves.
const SmtpStep kGreet{"", "220 mx.test ESMTP"};
const SmtpStep kEhloPlain{"EHLO localhost", "250 mx.test"};
// Leads the client into STARTTLS. Scripts that go on after the handshake need a second EHLO step,
// and kEhloPlain serves there since it does not offer STARTTLS again.
const SmtpStep kOfferTls{"EHLO localhost", "250-mx.test\r\n250 STARTTLS"};
const SmtpStep kStartTls{"STARTTLS", "220 go ahead"};
const SmtpStep kAuthOk{"AUTH PLAIN AHVzZXIAcGFzcw==", "235 2.7.0 ok"};
const SmtpStep kMailOk{"MAIL FROM:<probe@example\\.test>", "250 2.1.0 ok"};
const SmtpStep kRcptOk{"RCPT TO:<rcpt@example\\.test>", "250 2.1.5 ok"};
const SmtpStep kDataOk{"DATA", "354 go ahead"};
const SmtpStep kDotOk{"\\.", "250 2.0.0 queued"};
const SmtpStep kQuit{"QUIT", "221 bye"};

TEST_F(SendReport, StepsOfACompleteSubmissionInTheOrderTaken) {
  const std::vector<Step> plain = {Step::Connect, Step::Greeting, Step::Hello, Step::Envelope, Step::Data};
  struct Case {
    const char* name;
    bool tls;
    std::string host;
    std::string user;
    std::vector<Step> steps;
  } cases[] = {
      {"plain", false, "127.0.0.1", "", plain},
      {"plain with AUTH",
       false,
       "127.0.0.1",
       "user",
       {Step::Connect, Step::Greeting, Step::Hello, Step::Auth, Step::Envelope, Step::Data}},
      {"STARTTLS without AUTH",
       true,
       "localhost",
       "",
       {Step::Connect, Step::Greeting, Step::Hello, Step::Tls, Step::Envelope, Step::Data}},
      {"STARTTLS and AUTH",
       true,
       "localhost",
       "user",
       {Step::Connect, Step::Greeting, Step::Hello, Step::Tls, Step::Auth, Step::Envelope, Step::Data}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServerOptions mta;
    // The certificate names the host the client is configured with, as verification needs. Without
    // it the session stays plain, and the report must then hold no TLS facts.
    if (c.tls) mta.tls = ca_->Issue({c.host});
    const Outcome out = converse(mta, config(c.host, c.user));
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(namesOf(stepsOf(out.report)), namesOf(c.steps));
    EXPECT_EQ(out.report.failedStep, std::nullopt);
    EXPECT_EQ(out.report.tls.has_value(), c.tls);
    expectPartsOfTheCall(out);
  }
}

// The server holds back the reply that ends one step; that step, and only
// that one, must have taken at least as long. Shows where each step ends:
// the second EHLO belongs to tls, the reply to the end of data to data.
TEST_F(SendReport, ASlowReplyLandsInItsOwnStep) {
  constexpr auto kSlow = 300ms;
  // Takes the step by value, so the delay lands on a copy and the shared constants stay fast for
  // the other cases.
  const auto slow = [&](SmtpStep step) {
    step.delay = kSlow;
    return step;
  };
  struct Case {
    Step step;
    std::vector<SmtpStep> steps;
  } cases[] = {
      {Step::Hello, {kGreet, slow(kOfferTls), kStartTls, kEhloPlain, kAuthOk, kMailOk, kRcptOk, kDataOk, kDotOk}},
      {Step::Tls, {kGreet, kOfferTls, kStartTls, slow(kEhloPlain), kAuthOk, kMailOk, kRcptOk, kDataOk, kDotOk}},
      {Step::Auth, {kGreet, kOfferTls, kStartTls, kEhloPlain, slow(kAuthOk), kMailOk, kRcptOk, kDataOk, kDotOk}},
      {Step::Envelope, {kGreet, kOfferTls, kStartTls, kEhloPlain, kAuthOk, kMailOk, slow(kRcptOk), kDataOk, kDotOk}},
      {Step::Data, {kGreet, kOfferTls, kStartTls, kEhloPlain, kAuthOk, kMailOk, kRcptOk, kDataOk, slow(kDotOk)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(metrics::smtp::StepName(c.step));
    SmtpServerOptions o = script(c.steps);
    o.tls = ca_->Issue({"127.0.0.2"});
    o.address = "127.0.0.2";
    const Outcome out = converse(o, config("127.0.0.2", "user"));
    // Stops the test here, since a submission that broke off may lack the very step whose duration
    // is looked up next.
    ASSERT_EQ(out.error, "");
    // Both sides are counted in nanoseconds, so the bound is 300000000. It is a lower bound
    // because the step also holds its ordinary work.
    EXPECT_GE(durationOf(out.report, c.step).count(), std::chrono::nanoseconds(kSlow).count());
    // Counted once: the steps together still fit in the call.
    expectPartsOfTheCall(out);
  }
}

TEST_F(SendReport, FailedStepNamesWhereTheSubmissionStopped) {
  const std::vector<Step> greeted = {Step::Connect, Step::Greeting, Step::Hello};
  // Each script ends where the client should stop, since converse() fails on a line the server did
  // not expect. A refused MAIL is followed by nothing more, while a refused AUTH is still followed
  // by `*` and QUIT.
  struct Case {
    const char* name;
    std::vector<SmtpStep> steps;
    std::string user;
    std::optional<Step> failed;
    // Holds completed steps, so the failed one is absent even if part of it worked: with RCPT
    // refused after an accepted MAIL, the list ends at hello and envelope is the failed step.
    std::vector<Step> taken;
    // The case without a reply to RCPT lowers this to 700 ms, so that the deadline ends the wait
    // and the test does not sit out 20 seconds.
    std::chrono::milliseconds budget = 20s;
  } cases[] = {
      {"greeting refused", {{"", "554 no service"}}, "", Step::Greeting, {Step::Connect}},
      {"EHLO and HELO refused, found at MAIL",
       {kGreet, {"EHLO localhost", "502 no"}, {"HELO localhost", "550 away"}},
       "",
       Step::Hello,
       {Step::Connect, Step::Greeting}},
      {"EHLO and HELO refused, found at AUTH",
       {kGreet, {"EHLO localhost", "502 no"}, {"HELO localhost", "550 away"}},
       "user",
       Step::Hello,
       {Step::Connect, Step::Greeting}},
      {"STARTTLS refused", {kGreet, kOfferTls, {"STARTTLS", "454 not now"}}, "user", Step::Tls, greeted},
      {"AUTH refused",
       {kGreet, kEhloPlain, {"AUTH.*", "535 bad"}, {"\\*", "501 x"}, kQuit},
       "user",
       Step::Auth,
       greeted},
      {"MAIL refused", {kGreet, kEhloPlain, {"MAIL.*", "550 no"}}, "", Step::Envelope, greeted},
      {"RCPT refused", {kGreet, kEhloPlain, kMailOk, {"RCPT.*", "550 no"}}, "", Step::Envelope, greeted},
      {"no reply to RCPT in time", {kGreet, kEhloPlain, kMailOk}, "", Step::Envelope, greeted, 700ms},
      {"DATA refused",
       {kGreet, kEhloPlain, kMailOk, kRcptOk, {"DATA", "451 later"}},
       "",
       Step::Data,
       {Step::Connect, Step::Greeting, Step::Hello, Step::Envelope}},
      {"end of data refused",
       {kGreet, kEhloPlain, kMailOk, kRcptOk, kDataOk, {"\\.", "554 spam"}},
       "",
       Step::Data,
       {Step::Connect, Step::Greeting, Step::Hello, Step::Envelope}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServerOptions o = script(c.steps);
    // Issued for all cases, though just the STARTTLS case advertises it in its EHLO reply; the
    // others stay in plain text.
    o.tls = ca_->Issue({"127.0.0.1"});
    const Outcome out = converse(o, config("127.0.0.1", c.user), c.budget);
    // An error text and a failed step must come together: one without the other fails here.
    EXPECT_EQ(out.error.empty(), !c.failed) << out.error;
    EXPECT_EQ(out.report.failedStep, c.failed);
    EXPECT_EQ(namesOf(stepsOf(out.report)), namesOf(c.taken));
  }

  // A refused connection fails the first step.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind() lets the kernel choose a free one. The socket never
  // listens, which makes a connection to it refused, and keeping it open holds the port until the
  // submission is over.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  // Overwrites the address with the one really bound; the chosen port is known from here on, in
  // network byte order.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  metrics::smtp::Settings cfg = config("127.0.0.1");
  cfg.port = ntohs(a.sin_port);
  metrics::smtp::SendReport report;
  // Calls submit() directly because converse() would start a server and replace the port.
  EXPECT_THAT(submit(kMessage, cfg, 20s, &report).Text(), testing::HasSubstr("Connection refused"));
  ::close(fd);
  EXPECT_EQ(report.failedStep, Step::Connect);
  EXPECT_THAT(report.steps, testing::IsEmpty());
}

// What was said, step by step: the AUTH payload never, a password the
// server echoes masked, a reply that never came as code 0.
TEST_F(SendReport, ExchangesKeepTheDialogueByStepWithoutSecrets) {
  using metrics::smtp::Exchange;
  // Renders an exchange as `step [command] code reply`. The greeting answers no command and so
  // shows empty brackets, and the lines of a longer reply stay joined by a line feed.
  auto shown = [](const std::vector<Exchange>& exchanges) {
    std::vector<std::string> lines;
    for (const Exchange& e : exchanges)
      lines.push_back(std::string(metrics::smtp::StepName(e.step)) + " [" + e.command + "] " + std::to_string(e.code) +
                      " " + e.reply);
    return lines;
  };
  // The refusal repeats both the encoded AUTH payload and the bare password, so the expected text
  // `*** is ***` proves that each form is masked in replies, not just in the command.
  const Outcome refused = converse(script({kGreet,
                                           {"EHLO localhost", "250-mx.test\r\n250 AUTH PLAIN"},
                                           {"AUTH.*", "535 5.7.8 AHVzZXIAcGFzcw== is pass"},
                                           {"\\*", "501 x"},
                                           kQuit}),
                                   config("127.0.0.1", "user"));
  EXPECT_EQ(shown(refused.report.exchanges),
            (std::vector<std::string>{"greeting [] 220 mx.test ESMTP", "hello [EHLO localhost] 250 mx.test\nAUTH PLAIN",
                                      "auth [AUTH PLAIN ***] 535 5.7.8 *** is ***", "auth [*] 501 x",
                                      "auth [QUIT] 221 bye"}));

  // Both MAIL and RCPT count as envelope, and the refused RCPT is the last exchange: no QUIT
  // follows it.
  const Outcome silent =
      converse(script({kGreet, kEhloPlain, kMailOk, {"RCPT.*", "550 5.1.1 no such user"}}), config("127.0.0.1"));
  EXPECT_EQ(shown(silent.report.exchanges),
            (std::vector<std::string>{"greeting [] 220 mx.test ESMTP", "hello [EHLO localhost] 250 mx.test",
                                      "envelope [MAIL FROM:<probe@example.test>] 250 2.1.0 ok",
                                      "envelope [RCPT TO:<rcpt@example.test>] 550 5.1.1 no such user"}));
  const Outcome timedOut = converse(script({kGreet, kEhloPlain, kMailOk}), config("127.0.0.1"), 700ms);
  // Guards the call to back() below, which has no meaning on an empty vector.
  ASSERT_FALSE(timedOut.report.exchanges.empty());
  // The unanswered command is still recorded. Code 0 and an empty reply render as `0 `, with the
  // space that separates the two.
  EXPECT_EQ(shown({timedOut.report.exchanges.back()}),
            (std::vector<std::string>{"envelope [RCPT TO:<rcpt@example.test>] 0 "}));
}

// The expiry is the earliest notAfter of the chain the client verified:
// the server's certificate when it runs out first, the CA's when that does.
TEST_F(SendReport, TlsFactsNameTheSessionAndTheChainsEarliestExpiry) {
  // The CA is shared by the whole suite, so its expiry is read once and serves both lifetimes.
  const int64_t caNotAfter = notAfterOf(fileText(ca_->CaFile()));
  // The two lifetimes lie on either side of the CA's own expiry: with 2 hours the server's
  // certificate runs out first, with 48 hours the CA does.
  for (const std::chrono::hours lifetime : {2h, 48h}) {
    SCOPED_TRACE(lifetime.count());
    SmtpServerOptions mta;
    mta.tls = ca_->Issue({"localhost"}, lifetime);
    const int64_t serverNotAfter = notAfterOf(mta.tls->certPem);
    const Outcome out = converse(mta, config("localhost"));
    ASSERT_EQ(out.error, "");
    ASSERT_TRUE(out.report.tls.has_value());
    EXPECT_EQ(out.report.tls->certNotAfter, std::min(serverNotAfter, caNotAfter));
    // The minimum above would also hold if one certificate were the earlier in both rounds. This
    // line makes each of them decide once.
    EXPECT_EQ(out.report.tls->certNotAfter, lifetime < 24h ? serverNotAfter : caNotAfter);
    EXPECT_THAT(out.report.tls->version, testing::StartsWith("TLSv1."));
    // The server must have seen exactly one session, with the same version and cipher, so the
    // report is checked against the other end of the connection.
    EXPECT_EQ(out.tlsSessions, std::vector<std::string>{out.report.tls->version + " " + out.report.tls->cipher});
  }

  // A failed handshake leaves no TLS facts: nothing was verified.
  SmtpServerOptions mta;
  // Signed by the trusted CA but issued for another name than the `localhost` the client asks for,
  // so it is the name that makes verification fail.
  mta.tls = ca_->Issue({"mail.example"});
  const Outcome out = converse(mta, config("localhost"));
  EXPECT_THAT(out.error, testing::HasSubstr("certificate verify failed"));
  EXPECT_EQ(out.report.failedStep, Step::Tls);
  EXPECT_FALSE(out.report.tls.has_value());
}

}  // namespace
