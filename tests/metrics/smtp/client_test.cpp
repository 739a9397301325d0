/*
 * Drives the SMTP client through whole submissions against a scripted server on a loopback address
 * and compares the resulting error text and, in many tests, the exact bytes the client sent. In
 * the table tests a row lists the server's steps, script() turns them into server options,
 * config() gives the client settings, and converse() runs the two together and returns an Outcome.
 * Tests that have no server, or must look at it afterwards, call submit() directly. The last part
 * checks the test server itself, whose Maildir delivery may come after the client has its answer.
 */
#include "metrics/smtp/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "dialogue.h"
#include "metrics/probe_message.h"
#include "support/smtp_server.h"
#include "support/test_ca.h"

using namespace smtptest;
using testing::HasSubstr;
using testing::Not;
using testsupport::ScriptedSmtpServer;
using testsupport::SmtpServerOptions;
using testsupport::SmtpStep;

namespace {

// The probe message the prober would send with these settings.
std::string probeMessage(std::string_view token, const metrics::smtp::Settings& cfg) {
  // Only sender and recipient are carried over; the other fields of ServerConfig keep their
  // defaults.
  metrics::ServerConfig server;
  server.From = cfg.from;
  server.To = cfg.to;
  return metrics::BuildProbeMessage(token, server);
}

// One table row: the script the server plays and the result the client must reach. Rows are filled
// by position, and host, user, error and transcript are all strings, so two swapped values still
// compile.
struct Dialogue {
  const char* name;
  std::vector<SmtpStep> steps;
  std::string host = "127.0.0.1";  // also the bind address
  // Empty means the client must not authenticate, even if the server announces AUTH.
  std::string user;
  std::string error;       // "" for success
  std::string transcript;  // exactly what the client must have sent
};

TEST_F(SmtpClient, PlainDialogues) {
  // A step is the command awaited and the reply to it. An empty command makes the server speak
  // unasked, as the greeting requires.
  const SmtpStep greet{"", "220 mx.test ESMTP"};
  const SmtpStep ehloPlain{"EHLO localhost", "250 mx.test"};
  // The awaited command is a pattern, hence the escaped dots. This one has no room for MAIL
  // parameters, so rows whose server announces extensions bring a step of their own.
  const SmtpStep mail{"MAIL FROM:<probe@example\\.test>", "250 2.1.0 ok"};
  const SmtpStep rcpt{"RCPT TO:<rcpt@example\\.test>", "250 2.1.5 ok"};
  const SmtpStep data{"DATA", "354 go ahead"};
  // The lone dot that ends the message; its reply, not the one to DATA, decides whether the server
  // took the mail.
  const SmtpStep dot{"\\.", "250 2.0.0 queued"};
  const SmtpStep auth{"AUTH PLAIN AHVzZXIAcGFzcw==", "235 2.7.0 ok"};
  // Scripted only in rows that stop at authentication. Success, or a refusal at MAIL or later,
  // ends with no QUIT in the transcript.
  const SmtpStep quit{"QUIT", "221 bye"};
  // What a complete run sends when no extension applies and no user is set. Rows refused only at
  // the end of data expect it too, since by then the whole message has gone out.
  const std::string sent = kEhlo + kMail + kRcpt + kData;

  // Some limits the rows fix: a recipient is accepted up to 259 and refused from 260. A reply of
  // several lines becomes one text with the code once, so "550-go", "550 away" reads "550
  // go\naway". MAIL parameters come in the client's order, BODY before SMTPUTF8, although the
  // server lists them the other way round. After a failed AUTH the client sends "*" and then QUIT,
  // while a refusal to send the password at all leads straight to QUIT.
  const Dialogue cases[] = {
      {"no extensions", {greet, ehloPlain, mail, rcpt, data, dot}, "127.0.0.1", "", "", sent},
      {"8BITMIME and SMTPUTF8 widen MAIL",
       {greet,
        {"EHLO localhost", "250-mx.test\r\n250-SMTPUTF8\r\n250-SIZE 100\r\n250 8BITMIME"},
        {"MAIL FROM:<probe@example\\.test> BODY=8BITMIME SMTPUTF8", "250 ok"},
        rcpt,
        data,
        dot},
       "127.0.0.1",
       "",
       "",
       kEhlo + "MAIL FROM:<probe@example.test> BODY=8BITMIME SMTPUTF8\r\n" + kRcpt + kData},
      {"SMTPUTF8 alone",
       {greet,
        {"EHLO localhost", "250-mx.test\r\n250 SMTPUTF8"},
        {"MAIL FROM:<probe@example\\.test> SMTPUTF8", "250 ok"},
        rcpt,
        data,
        dot},
       "127.0.0.1",
       "",
       "",
       kEhlo + "MAIL FROM:<probe@example.test> SMTPUTF8\r\n" + kRcpt + kData},
      {"HELO when EHLO is refused, no extensions then",
       {greet, {"EHLO localhost", "502 5.5.1 no EHLO"}, {"HELO localhost", "250 mx.test"}, mail, rcpt, data, dot},
       "127.0.0.1",
       "",
       "",
       kEhlo + "HELO localhost\r\n" + kMail + kRcpt + kData},
      {"EHLO and HELO refused: HELO's reply ends the dialogue before MAIL",
       {greet, {"EHLO localhost", "502 no"}, {"HELO localhost", "550-go\r\n550 away"}},
       "127.0.0.1",
       "",
       "550 go\naway",
       kEhlo + "HELO localhost\r\n"},
      {"EHLO and HELO refused: HELO's reply ends the dialogue before AUTH",
       {greet, {"EHLO localhost", "502 no"}, {"HELO localhost", "550 away"}},
       "127.0.0.1",
       "user",
       "550 away",
       kEhlo + "HELO localhost\r\n"},
      {"greeting refused", {{"", "554 5.3.2 no service"}}, "127.0.0.1", "", "554 5.3.2 no service", ""},
      {"malformed greeting", {{"", "hello there"}}, "127.0.0.1", "", "smtp: malformed reply line: hello there", ""},
      {"oversized greeting",
       {{"", "220-" + std::string(70000, 'x') + "\r\n220 ok"}},
       "127.0.0.1",
       "",
       "smtp: reply longer than 65536 bytes",
       ""},
      {"MAIL refused",
       {greet, ehloPlain, {"MAIL.*", "550 5.1.0 sender rejected"}},
       "127.0.0.1",
       "",
       "550 5.1.0 sender rejected",
       kEhlo + kMail},
      {"RCPT refused",
       {greet, ehloPlain, mail, {"RCPT.*", "550 5.1.1 no such user"}},
       "127.0.0.1",
       "",
       "550 5.1.1 no such user",
       kEhlo + kMail + kRcpt},
      {"RCPT 251 accepted",
       {greet, ehloPlain, mail, {"RCPT.*", "251 2.1.5 will forward"}, data, dot},
       "127.0.0.1",
       "",
       "",
       sent},
      {"RCPT 259 accepted",
       {greet, ehloPlain, mail, {"RCPT.*", "259 odd but fine"}, data, dot},
       "127.0.0.1",
       "",
       "",
       sent},
      {"RCPT 260 refused",
       {greet, ehloPlain, mail, {"RCPT.*", "260 odd"}},
       "127.0.0.1",
       "",
       "260 odd",
       kEhlo + kMail + kRcpt},
      {"DATA refused: the message is not sent",
       {greet, ehloPlain, mail, rcpt, {"DATA", "451 4.3.0 try later"}},
       "127.0.0.1",
       "",
       "451 4.3.0 try later",
       kEhlo + kMail + kRcpt + "DATA\r\n"},
      {"end of data refused by a content filter",
       {greet, ehloPlain, mail, rcpt, data, {"\\.", "554 5.7.1 spam"}},
       "127.0.0.1",
       "",
       "554 5.7.1 spam",
       sent},
      {"end of data refused for a full disk",
       {greet, ehloPlain, mail, rcpt, data, {"\\.", "452 4.3.1 insufficient system storage"}},
       "127.0.0.1",
       "",
       "452 4.3.1 insufficient system storage",
       sent},
      {"end of data taken with another 2xx",
       {greet, ehloPlain, mail, rcpt, data, {"\\.", "251 2.0.0 queued elsewhere"}},
       "127.0.0.1",
       "",
       "",
       sent},
      {"AUTH over the local unencrypted connection, not announced",
       {greet, ehloPlain, auth, mail, rcpt, data, dot},
       "127.0.0.1",
       "user",
       "",
       kEhlo + kAuth + kMail + kRcpt + kData},
      {"AUTH to localhost by name",
       {greet, ehloPlain, auth, mail, rcpt, data, dot},
       "localhost",
       "user",
       "",
       kEhlo + kAuth + kMail + kRcpt + kData},
      {"no user name: no AUTH even when announced",
       {greet, {"EHLO localhost", "250-mx.test\r\n250 AUTH PLAIN LOGIN"}, mail, rcpt, data, dot},
       "127.0.0.1",
       "",
       "",
       sent},
      {"AUTH refused",
       {greet, ehloPlain, {"AUTH.*", "535 5.7.8 bad credentials"}, {"\\*", "501 cancelled"}, quit},
       "127.0.0.1",
       "user",
       "535 5.7.8 bad credentials",
       kEhlo + kAuth + "*\r\nQUIT\r\n"},
      {"AUTH refused by a server that echoes the command: the credentials are masked",
       {greet,
        ehloPlain,
        {"AUTH.*", "535-5.7.8 bad credentials in:\r\n535 AUTH PLAIN AHVzZXIAcGFzcw== pass"},
        {"\\*", "501 cancelled"},
        quit},
       "127.0.0.1",
       "user",
       "535 5.7.8 bad credentials in:\nAUTH PLAIN *** ***",
       kEhlo + kAuth + "*\r\nQUIT\r\n"},
      {"AUTH answered by a challenge",
       {greet, ehloPlain, {"AUTH.*", "334 VXNlcm5hbWU6"}, {"\\*", "501 x"}, quit},
       "127.0.0.1",
       "user",
       "unexpected server challenge",
       kEhlo + kAuth + "*\r\nQUIT\r\n"},
      {"AUTH answered by a challenge that is not base64",
       {greet, ehloPlain, {"AUTH.*", "334 @@@@"}, {"\\*", "501 x"}, quit},
       "127.0.0.1",
       "user",
       "smtp: invalid base64 data at input byte 0",
       kEhlo + kAuth + "*\r\nQUIT\r\n"},
      {"no password in the clear to a remote host",
       {greet, ehloPlain, quit},
       "127.0.0.2",
       "user",
       "unencrypted connection",
       kEhlo + "QUIT\r\n"},
      {"remote host after HELO: no STARTTLS, so no AUTH",
       {greet, {"EHLO localhost", "502 no"}, {"HELO localhost", "250 mx.test"}, quit},
       "127.0.0.2",
       "user",
       "unencrypted connection",
       kEhlo + "HELO localhost\r\nQUIT\r\n"},
  };
  for (const Dialogue& d : cases) {
    SCOPED_TRACE(d.name);
    // The server binds to an address, so "localhost" is replaced for it alone. The client must
    // still get the name, because the name it dials is what the check before AUTH looks at.
    const Outcome out = converse(script(d.steps, d.host == "localhost" ? "127.0.0.1" : d.host), config(d.host, d.user));
    EXPECT_EQ(out.error, d.error);
    // Shows where the client stopped, which the error alone can't: when DATA is refused, the
    // transcript must end at "DATA\r\n" with no message behind it.
    EXPECT_EQ(out.transcript, d.transcript);
  }
}

// A reply that can't be read as one leaves the dialogue out of step: what
// the server sends next would be taken for the answer to the next command.
// So it fails the submission, whatever the step, and nothing more is sent.
TEST_F(SmtpClient, AnUnreadableReplyEndsTheDialogueWithNothingMoreSent) {
  // The second EHLO reply offers STARTTLS, which the client has to see before it sends that
  // command; the plain one keeps the other rows in the clear.
  const SmtpStep greet{"", "220 hi"}, ehlo{"EHLO localhost", "250 hi"},
      offer{"EHLO localhost", "250-hi\r\n250 STARTTLS"}, mail{"MAIL.*", "250 ok"}, rcpt{"RCPT.*", "250 ok"},
      data{"DATA", "354 go"};
  // The error quotes the offending line, so the row broken on its second line expects "8BITMIME"
  // there instead.
  const std::string garbled = "smtp: malformed reply line: hello there";
  struct Case {
    const char* name;
    std::vector<SmtpStep> steps;
    std::string user;
    std::string error;
    std::string transcript;
  } cases[] = {
      {"EHLO", {greet, {"EHLO localhost", "hello there"}}, "", garbled, kEhlo},
      // Read as a refusal, the garbled line would bring HELO, which takes the
      // late 250 for its own; MAIL then gets HELO's answer, RCPT MAIL's, and
      // RCPT's refusal comes back only after DATA was sent.
      {"EHLO, then its 250 a moment later",
       {greet,
        {"EHLO localhost", "hello there"},
        {"", "250 ehlo-ok", 100ms},
        {"HELO localhost", "250 helo-ok"},
        mail,
        {"RCPT.*", "550 5.1.1 no such user"},
        data},
       "",
       garbled,
       kEhlo},
      {"EHLO broken after its first line",
       {greet, {"EHLO localhost", "250-mx.test\r\n8BITMIME"}},
       "",
       "smtp: malformed reply line: 8BITMIME",
       kEhlo},
      {"HELO",
       {greet, {"EHLO localhost", "502 no"}, {"HELO localhost", "hello there"}},
       "",
       garbled,
       kEhlo + "HELO localhost\r\n"},
      {"STARTTLS", {greet, offer, {"STARTTLS", "hello there"}}, "user", garbled, kEhlo + "STARTTLS\r\n"},
      {"AUTH: no \"*\", no QUIT", {greet, ehlo, {"AUTH.*", "hello there"}}, "user", garbled, kEhlo + kAuth},
      {"MAIL", {greet, ehlo, {"MAIL.*", "hello there"}}, "", garbled, kEhlo + kMail},
      {"RCPT", {greet, ehlo, mail, {"RCPT.*", "hello there"}}, "", garbled, kEhlo + kMail + kRcpt},
      {"DATA", {greet, ehlo, mail, rcpt, {"DATA", "hello there"}}, "", garbled, kEhlo + kMail + kRcpt + "DATA\r\n"},
      {"end of data",
       {greet, ehlo, mail, rcpt, data, {"\\.", "hello there"}},
       "",
       garbled,
       kEhlo + kMail + kRcpt + kData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = converse(script(c.steps), config("127.0.0.1", c.user));
    EXPECT_EQ(out.error, c.error);
    // The transcript must end with the command whose reply was unreadable. In the row with the
    // late 250, falling back to HELO would show as an extra "HELO localhost" after the EHLO.
    EXPECT_EQ(out.transcript, c.transcript);
  }
}

// The reply to the end of data may take minutes (content filters; RFC 5321
// suggests 10): it is waited for up to the submission's deadline, while
// every other reply keeps the per-step limit. Here the step limit is 300 ms
// in place of 30 s, so a 1 s wait stands for one of 40 s.
TEST_F(SmtpClient, TheReplyToTheEndOfDataIsHeldToTheDeadlineNotTheStepLimit) {
  // The patterns can be loose here, as this test compares only the error and not the transcript.
  const SmtpStep greet{"", "220 hi"}, ehlo{"EHLO.*", "250 hi"}, mail{"MAIL.*", "250 ok"}, rcpt{"RCPT.*", "250 ok"},
      data{"DATA", "354 go"};
  struct Case {
    const char* name;
    std::vector<SmtpStep> steps;
    // Time allowed for the whole submission. With 20 s the deadline stays out of play; the last
    // row's 1500 ms makes it the limit that is hit.
    std::chrono::milliseconds budget;
    std::string error;
  } cases[] = {
      {"a slow 250 to the end of data", {greet, ehlo, mail, rcpt, data, {"\\.", "250 queued", 1s}}, 20s, ""},
      {"a slow 554 to the end of data",
       {greet, ehlo, mail, rcpt, data, {"\\.", "554 5.7.1 spam", 1s}},
       20s,
       "554 5.7.1 spam"},
      {"a slow reply to RCPT",
       {greet, ehlo, mail, {"RCPT.*", "250 ok", 1s}},
       20s,
       "smtp: timed out waiting for the reply to RCPT TO after 300ms"},
      // Each step well within its limit, the dialogue far beyond one: every
      // step has a limit of its own, counted from its start.
      {"every reply a little slow",
       {{"", "220 hi", 150ms},
        {"EHLO.*", "250 hi", 150ms},
        {"MAIL.*", "250 ok", 150ms},
        {"RCPT.*", "250 ok", 150ms},
        {"DATA", "354 go", 150ms},
        {"\\.", "250 queued", 150ms}},
       20s,
       ""},
      {"no reply to the end of data",
       {greet, ehlo, mail, rcpt, data},
       1500ms,
       "smtp: timed out waiting for the reply to the end of data: the submission's deadline passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the step limit, and the message is spelled out only to reach it. A 1 s
    // delay exceeds 300 ms, so RCPT fails while the end of data passes. Six replies of 150 ms add
    // up to 900 ms, three times the limit, and still pass because no single wait exceeds it. With
    // no final reply, the error must name the deadline and not the 300 ms.
    const Outcome out = converse(script(c.steps), config("127.0.0.1"), c.budget, kMessage, 300ms);
    EXPECT_EQ(out.error, c.error);
  }
}

TEST_F(SmtpClient, LineBreakInSenderOrRecipientStopsBeforeTheCommand) {
  struct Case {
    // The third member is the transcript up to the refused line. The sender is checked when MAIL
    // is due and the recipient when RCPT is due, so a bad recipient still lets MAIL go out.
    std::string from, to, sent;
  } cases[] = {
      {"probe@example.test\r\nRCPT TO:<evil@example.test>", "rcpt@example.test", kEhlo},
      {"probe@example.test", "rcpt@example.test\nDATA", kEhlo + kMail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + c.to);
    metrics::smtp::Settings cfg = config("127.0.0.1");
    cfg.from = c.from;
    cfg.to = c.to;
    // Without the check, the text behind the break would reach the server as a command line of its
    // own. The script has no step for RCPT, as neither row gets that far.
    const Outcome out = converse(script({{"", "220 hi"}, {"EHLO localhost", "250 hi"}, {"MAIL.*", "250 ok"}}), cfg);
    EXPECT_EQ(out.error, "smtp: A line must not contain CR or LF");
    EXPECT_EQ(out.transcript, c.sent);
  }
}

TEST_F(SmtpClient, ProbeMessageGoesOutExactlyAndNoQuitFollows) {
  SmtpServerOptions mta;
  // By default this server announces 8BITMIME and SMTPUTF8, which would add parameters to MAIL;
  // with the list cleared, the plain kMail is expected.
  mta.extensions = {};
  metrics::smtp::Settings cfg = config("127.0.0.1");
  const std::string message = probeMessage("tok", cfg);
  const Outcome out = converse(mta, cfg, 20s, message);
  EXPECT_EQ(out.error, "");
  // The client adds the line break that closes the last line, then the dot. Equality over the
  // whole text also shows that the message went out unchanged.
  EXPECT_EQ(out.transcript, kEhlo + kMail + kRcpt + "DATA\r\n" + message + "\r\n.\r\n");
}

TEST_F(SmtpClient, IpV6LiteralNeedsBracketsAndThenFailsTheHostCheckForAuth) {
  {
    // Binding to ::1 is the test for IPv6, since a host may create such sockets and yet have no
    // loopback address for them. The port is zero, so the system picks a free one and a busy port
    // can't cause a skip.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // Closed before the skip, which returns from the test at once.
    if (probe >= 0) ::close(probe);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
  }
  const SmtpStep greet{"", "220 hi"}, ehlo{"EHLO localhost", "250 hi"};
  // The server binds to the bare address while the settings carry brackets, as host and port are
  // joined with a colon. No user is set, so the host check for AUTH is not reached.
  Outcome out = converse(
      script({greet, ehlo, {"MAIL.*", "250 ok"}, {"RCPT.*", "250 ok"}, {"DATA", "354 go"}, {"\\.", "250 ok"}}, "::1"),
      config("[::1]"));
  EXPECT_EQ(out.error, "");
  // Splitting the address removes the brackets, so the dialled "::1" differs from the configured
  // "[::1]". The error is about the name and not the encryption because ::1 counts as local.
  out = converse(script({greet, ehlo, {"QUIT", "221 bye"}}, "::1"), config("[::1]", "user"));
  EXPECT_EQ(out.error, "wrong host name");
  EXPECT_EQ(out.transcript, kEhlo + "QUIT\r\n");

  metrics::smtp::Settings bare = config("::1");
  // No server supplies a port here, so it is set by hand. The joined text "::1:25" can't be split,
  // and the submission fails on that.
  bare.port = 25;
  EXPECT_THAT(submit(kMessage, bare).Text(), HasSubstr("too many colons"));
}

TEST_F(SmtpClient, NetworkFailuresBeforeTheDialogue) {
  // A bound socket that does not listen: connecting to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  // The bind asked for port 0, so the number the system chose has to be read back.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  metrics::smtp::Settings cfg = config("127.0.0.1");
  // The socket address holds the port in network byte order; the settings want a plain number.
  cfg.port = ntohs(a.sin_port);
  // The socket stays open until the result is in, so that no other process can take the port and
  // start listening on it.
  EXPECT_EQ(submit(kMessage, cfg).Text(),
            "smtp: cannot connect to 127.0.0.1:" + std::to_string(cfg.port) + ": Connection refused");
  ::close(fd);

  // Names under .invalid are reserved and never resolve. Only the start of the error is compared,
  // because the reason behind it depends on the system's resolver.
  cfg = config("no-such-host.invalid");
  cfg.port = 25;
  EXPECT_THAT(submit(kMessage, cfg).Text(), HasSubstr("smtp: cannot resolve \"no-such-host.invalid\": "));
}

TEST_F(SmtpClient, SilentServerEndsInATimeoutNamingTheStep) {
  struct Case {
    const char* name;
    // Each script stops just short of the answer the error names; the empty one does not even
    // greet. In the last row the server agrees to STARTTLS but is given no certificate, so the
    // handshake gets no answer. No user is set there either: the upgrade is taken when offered,
    // not just for the sake of AUTH.
    std::vector<SmtpStep> steps;
    const char* error;
  } cases[] = {
      {"no greeting", {}, "smtp: timed out waiting for the greeting: the submission's deadline passed"},
      {"no EHLO reply",
       {{"", "220 hi"}},
       "smtp: timed out waiting for the reply to EHLO: the submission's deadline passed"},
      {"no end-of-data reply",
       {{"", "220 hi"}, {"EHLO.*", "250 hi"}, {"MAIL.*", "250 ok"}, {"RCPT.*", "250 ok"}, {"DATA", "354 go"}},
       "smtp: timed out waiting for the reply to the end of data: the submission's deadline passed"},
      {"no TLS handshake",
       {{"", "220 hi"}, {"EHLO.*", "250-hi\r\n250 STARTTLS"}, {"STARTTLS", "220 go ahead"}},
       "smtp: timed out in the TLS handshake with 127.0.0.1: the submission's deadline passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 700 ms budget lies well below the usual step limit, so the errors blame the deadline.
    EXPECT_EQ(converse(script(c.steps), config("127.0.0.1"), 700ms).error, c.error);
  }
}

TEST_F(SmtpClient, StartTlsDialogues) {
  // A second authority that the client is not told to trust; it signs for the row whose `trusted`
  // is false.
  const testsupport::TestCa otherCa;
  struct Case {
    const char* name;
    std::string host;  // dialled, bound, and named in the certificate unless `certNames` says otherwise
    std::vector<std::string> certNames;
    bool trusted;
    // Sent in the clear right behind the reply to STARTTLS, before the handshake.
    std::string injected;
    // Only a part: the certificate rows end at the colon and leave the detailed reason open.
    std::string errorPart;  // "" for success
    std::string transcript;
  } cases[] = {
      {"remote host: AUTH only after the upgrade",
       "127.0.0.2",
       {"127.0.0.2"},
       true,
       "",
       "",
       kEhlo + "STARTTLS\r\n" + kEhlo + kAuth + "MAIL FROM:<probe@example.test> BODY=8BITMIME\r\n" + kRcpt + kData},
      {"name checked against a DNS entry",
       "localhost",
       {"localhost"},
       true,
       "",
       "",
       kEhlo + "STARTTLS\r\n" + kEhlo + kAuth + "MAIL FROM:<probe@example.test> BODY=8BITMIME\r\n" + kRcpt + kData},
      {"certificate for another name",
       "127.0.0.2",
       {"mail.example", "127.0.0.1"},
       true,
       "",
       "smtp: TLS handshake with 127.0.0.2 failed: certificate verify failed: ",
       kEhlo + "STARTTLS\r\n"},
      {"certificate for another DNS name",
       "localhost",
       {"mail.example"},
       true,
       "",
       "smtp: TLS handshake with localhost failed: certificate verify failed: ",
       kEhlo + "STARTTLS\r\n"},
      {"certificate from an unknown CA",
       "127.0.0.2",
       {"127.0.0.2"},
       false,
       "",
       "smtp: TLS handshake with 127.0.0.2 failed: certificate verify failed: ",
       kEhlo + "STARTTLS\r\n"},
      {"bytes injected behind the STARTTLS reply",
       "127.0.0.2",
       {"127.0.0.2"},
       true,
       "250 injected\r\n",
       "smtp: the server sent data after its reply to STARTTLS",
       kEhlo + "STARTTLS\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bind = c.host == "localhost" ? "127.0.0.1" : c.host;
    // Offers 8BITMIME only after the upgrade: the list read in the clear is dropped.
    SmtpServerOptions o = script({{"", "220 hi"},
                                  {"EHLO localhost", "250-hi\r\n250-SMTPUTF8\r\n250 STARTTLS"},
                                  {"STARTTLS", "220 go ahead"},
                                  {"EHLO localhost", "250-hi\r\n250 8BITMIME"},
                                  {"AUTH PLAIN AHVzZXIAcGFzcw==", "235 ok"},
                                  {"MAIL.*", "250 ok"},
                                  {"RCPT.*", "250 ok"},
                                  {"DATA", "354 go"},
                                  {"\\.", "250 queued"}},
                                 bind);
    // The names and the signer vary separately, so a failed row has a single cause: either the
    // certificate is for another name or its authority is unknown.
    o.tls = (c.trusted ? *ca_ : otherCa).Issue(c.certNames);
    // If such bytes were kept across the upgrade, "250 injected" would pass for the answer to the
    // second EHLO although it never came through TLS.
    o.afterStartTls = c.injected;
    const Outcome out = converse(o, config(c.host, "user"));
    if (c.errorPart.empty())
      EXPECT_EQ(out.error, "");
    else
      EXPECT_THAT(out.error, HasSubstr(c.errorPart));
    // The extension lists differ on purpose: SMTPUTF8 before the upgrade, 8BITMIME after it. MAIL
    // must carry BODY=8BITMIME alone; a list kept from before would add SMTPUTF8.
    EXPECT_EQ(out.transcript, c.transcript);
    // Failed rows expect none, because their handshake broke off or never began.
    EXPECT_EQ(out.closeNotifies, c.errorPart.empty() ? 1u : 0u) << "an intact TLS session ends with close_notify";
    // The password must not leak into an error. The check looks for the bare letters, so an error
    // worded with "passed" would trip it too.
    EXPECT_THAT(out.error, Not(HasSubstr("pass")));
  }
}

TEST_F(SmtpClient, RefusalsAroundTheUpgrade) {
  // After the upgrade a refused EHLO is final, whereas in the clear a 502 brings HELO.
  const SmtpStep greet{"", "220 hi"}, offer{"EHLO localhost", "250-hi\r\n250 STARTTLS"};
  struct Case {
    const char* name;
    std::vector<SmtpStep> steps;
    std::string error;
    std::string transcript;
  } cases[] = {
      {"STARTTLS refused",
       {greet, offer, {"STARTTLS", "454 4.7.0 TLS not available"}},
       "454 4.7.0 TLS not available",
       kEhlo + "STARTTLS\r\n"},
      {"EHLO refused after the upgrade, no HELO then",
       {greet, offer, {"STARTTLS", "220 go"}, {"EHLO localhost", "554 not now"}},
       "554 not now",
       kEhlo + "STARTTLS\r\n" + kEhlo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpServerOptions o = script(c.steps);
    // The second row needs it, since its handshake has to succeed before the second EHLO can be
    // read.
    o.tls = ca_->Issue({"127.0.0.1"});
    const Outcome out = converse(o, config("127.0.0.1", "user"));
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.transcript, c.transcript);
  }
}

TEST_F(SmtpClient, WellManneredMtaTakesTheProbeOverTls) {
  SmtpServerOptions mta;
  // The certificate must name what the client dials, here "localhost", and not the address behind
  // it.
  mta.tls = ca_->Issue({"localhost"});
  metrics::smtp::Settings cfg = config("localhost", "user");
  const std::string message = probeMessage("abc", cfg);
  const Outcome out = converse(mta, cfg, 20s, message);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.transcript, kEhlo + "STARTTLS\r\n" + kEhlo + kAuth +
                                "MAIL FROM:<probe@example.test> BODY=8BITMIME SMTPUTF8\r\n" + kRcpt + "DATA\r\n" +
                                message + "\r\n.\r\n");
}

// Owns a new directory of its own for the length of a scope and deletes it with all its contents
// at the end.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset TMPDIR and an empty one both lead to /tmp; without the second test the path would
    // start at the root directory.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellor-smtp-XXXXXX";
    // mkdtemp writes the final name over the six X's, so it needs a writable string, and the path
    // is taken from it only afterwards. After a throw the destructor does not run, so nothing is
    // deleted.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  // With an error code instead of an exception, a directory that does not exist counts as empty.
  // That lets callers look into "new" before anything has been delivered.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) found.push_back(e.path());
  return found;
}

TEST_F(SmtpClient, TestServerDeliversIntoTheMaildirTheStandardWay) {
  metrics::smtp::Settings cfg = config("127.0.0.1");
  const std::string message = probeMessage("abc", cfg);
  // What the file must hold: the server puts the envelope sender on top and stores plain LF line
  // ends, so "a\r\n" becomes "a\n".
  std::string stored = "Return-Path: <probe@example.test>\n";
  for (char c : message + "\r\n")
    if (c != '\r') stored.push_back(c);

  for (const std::chrono::milliseconds delay : {0ms, 200ms}) {
    SCOPED_TRACE(delay.count());
    // New for each pass, so the count of one below can't include the earlier delivery. It is
    // declared before the server and therefore outlives it.
    const TempDir maildir;
    SmtpServerOptions mta;
    mta.maildir = maildir.path();
    mta.deliveryDelay = delay;
    ScriptedSmtpServer server(mta);
    cfg.port = server.port();
    ASSERT_EQ(submit(message, cfg).Text(), "");
    std::vector<std::filesystem::path> delivered;
    // The reply to the client can come before the file does, so a finished submission proves
    // nothing yet. The loop ends at the first file or after 10 s, and then the size check fails on
    // an empty list.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         (delivered = filesIn(maildir.path() / "new")).empty() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);  // polling the directory until the deadline
    ASSERT_EQ(delivered.size(), 1u);
    std::ifstream in(delivered[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stored);
    // Maildir delivery writes under "tmp" and moves the finished file to "new", so nothing may be
    // left behind.
    EXPECT_TRUE(filesIn(maildir.path() / "tmp").empty());
    // The server's own record keeps the CRLF line ends and has no Return-Path line.
    EXPECT_EQ(server.Messages(), std::vector<std::string>{message + "\r\n"});
  }

  // A delivery still pending when the server goes away is dropped, not waited for.
  const TempDir maildir;
  {
    SmtpServerOptions mta;
    mta.maildir = maildir.path();
    // Far longer than any test run: a server that waited for its delivery on shutdown would hang
    // here. The inner scope destroys it before the directory is examined.
    mta.deliveryDelay = std::chrono::hours(1);
    ScriptedSmtpServer server(mta);
    cfg.port = server.port();
    ASSERT_EQ(submit(message, cfg).Text(), "");
  }
  EXPECT_TRUE(filesIn(maildir.path() / "new").empty());
}

}  // namespace
