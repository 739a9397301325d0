/*
 * Runs the IMAP client through whole sessions and compares the error it ends with and, for the
 * scripted dialogues, the exact bytes it sent. Each session is a coroutine run to its end on its
 * own io_context, with a deadline set before the connection opens. Scripted servers supply replies
 * a real server would rarely give, such as malformed lines, wrong tags and endless streams. A
 * Dovecot server covers what needs a real peer: a delivery reported during IDLE and the check of
 * the certificate's name. Scripted replies contain the client's tags, so a change in the number or
 * order of commands sent means changing the scripts too.
 */
#include "metrics/imap/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "imap_test_env.h"
#include "metrics/net/sasl_plain.h"
#include "support/imap_server.h"
#include "support/smtp_server.h"

namespace {

namespace asio = boost::asio;
using metrics::imap::ImapClient;
using metrics::imap::Settings;
using metrics::imap::TlsMode;
using testing::HasSubstr;
using testsupport::SmtpStep;
using namespace std::chrono_literals;

// The line-scripted server of the SMTP tests plays IMAP just as well: it
// answers each client line with the next reply and records every byte.
// Replies name the client's tags, which go p1, p2, ... in order.
SmtpStep answer(std::string reply) { return {".*", std::move(reply)}; }
// The empty pattern stands for no client line at all, since in IMAP the server speaks first.
SmtpStep greet(std::string greeting) { return {"", std::move(greeting)}; }

// Open, SELECT INBOX, search for "tok", delete what was found, LOGOUT;
// stops at the first error, which it returns.
asio::awaitable<utils::Error> dialogue(Settings settings, std::chrono::milliseconds budget) {
  ImapClient client(co_await asio::this_coro::executor);
  // One absolute point in time, set before Open, so the budget covers the whole dialogue and does
  // not start again with each command.
  client.SetDeadline(std::chrono::steady_clock::now() + budget);
  utils::Error err = co_await client.Open(settings);
  if (!err) err = co_await client.Select("INBOX");
  std::vector<uint32_t> uids;
  if (!err) {
    auto found = co_await client.SearchSubject("tok");
    if (found)
      uids = *found;
    else
      err = found.error();
  }
  // With no hits the list is empty and Delete sends nothing: in the case without hits, LOGOUT
  // follows directly on the search.
  if (!err) err = co_await client.Delete(uids);
  // Also reached after an error, without replacing it. The transcripts show when the client still
  // says goodbye: after a refused SELECT or an unreadable SEARCH response it sends LOGOUT, after a
  // failed login or a reply with the wrong tag it just closes.
  co_await client.Logout();
  co_return err;
}

// One scripted session and what must come of it. The cases fill the fields by position, so a case
// that needs another host has to spell out the password before it, and a new field belongs at the
// end.
struct Dialogue {
  const char* name;
  std::vector<SmtpStep> steps;
  std::string error;       // "" for success; "{port}" stands for the server's port
  std::string transcript;  // exactly what the client sent
  std::string password = "secret";
  std::string host = "127.0.0.1";  // also the address the server listens on
  std::chrono::milliseconds budget = 20s;
};

TEST(ImapClient, ScriptedDialogues) {
  // Fits the cases where LOGIN is the first command and so gets tag p1. Where the client has to
  // ask for capabilities first, LOGIN becomes p2 and the case writes it out.
  const std::string login = "p1 LOGIN \"probe\" \"secret\"\r\n";
  // Comes from the same helper library the client's code belongs to, so these cases check when and
  // where the credentials are sent, not how they are encoded.
  const std::string plain = metrics::net::PlainInitialResponse("probe", "secret");
  // Four characters but five bytes, and a literal announces bytes: hence the {5} in the LOGIN
  // lines below.
  const std::string umlaut = "p\xc3\xa4ss";
  // In the first case the greeting lacks UIDPLUS and the reply to LOGIN has it; the client goes by
  // the later list and sends UID EXPUNGE. The hits arrive as 7 3 and leave as 3,7, in ascending
  // order. With a plain EXPUNGE the command names no messages. Where the reply to LOGIN lists no
  // capabilities, the client asks again, which moves each later tag up by one.
  const Dialogue cases[] = {
      {"log in, select, search, delete with UIDPLUS",
       {greet("* OK [CAPABILITY IMAP4rev1 LITERAL+] ready"),
        answer("* CAPABILITY IMAP4rev1 UIDPLUS IDLE\r\np1 OK Logged in"),
        answer("* 2 EXISTS\r\n* OK [UIDNEXT 8] next\r\np2 OK [READ-WRITE] done"), answer("* SEARCH 7 3\r\np3 OK done"),
        answer("p4 OK stored"), answer("* 1 EXPUNGE\r\n* 1 EXPUNGE\r\np5 OK expunged"), answer("* BYE\r\np6 OK bye")},
       "",
       login + "p2 SELECT \"INBOX\"\r\np3 UID SEARCH SUBJECT \"tok\"\r\n"
               "p4 UID STORE 3,7 +FLAGS.SILENT (\\Deleted)\r\np5 UID EXPUNGE 3,7\r\np6 LOGOUT\r\n"},
      {"without UIDPLUS a plain EXPUNGE",
       {greet("* OK [CAPABILITY IMAP4rev1] ready"), answer("p1 OK [CAPABILITY IMAP4rev1 IDLE] in"),
        answer("p2 OK done"), answer("* SEARCH 4\r\np3 OK done"), answer("p4 OK"), answer("p5 OK"), answer("p6 OK")},
       "",
       login + "p2 SELECT \"INBOX\"\r\np3 UID SEARCH SUBJECT \"tok\"\r\n"
               "p4 UID STORE 4 +FLAGS.SILENT (\\Deleted)\r\np5 EXPUNGE\r\np6 LOGOUT\r\n"},
      {"capabilities asked for again after login; nothing found, nothing deleted",
       {greet("* OK [CAPABILITY IMAP4rev1] ready"), answer("p1 OK in"), answer("* CAPABILITY IMAP4rev1\r\np2 OK"),
        answer("p3 OK done"), answer("* SEARCH\r\np4 OK done"), answer("p5 OK")},
       "",
       login + "p2 CAPABILITY\r\np3 SELECT \"INBOX\"\r\np4 UID SEARCH SUBJECT \"tok\"\r\np5 LOGOUT\r\n"},
      {"capabilities asked for when the greeting has none; a refused SELECT",
       {greet("* OK ready"), answer("* CAPABILITY IMAP4rev1\r\np1 OK listed"),
        answer("p2 OK [CAPABILITY IMAP4rev1 UIDPLUS] in"), answer("p3 NO [NONEXISTENT] Mailbox doesn't exist: INBOX"),
        answer("p4 OK")},
       "imap: SELECT \"INBOX\" refused: NO [NONEXISTENT] Mailbox doesn't exist: INBOX",
       "p1 CAPABILITY\r\np2 LOGIN \"probe\" \"secret\"\r\np3 SELECT \"INBOX\"\r\np4 LOGOUT\r\n"},
      {"LOGINDISABLED: AUTHENTICATE PLAIN with an initial response",
       {greet("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED SASL-IR AUTH=PLAIN] ready"),
        answer("p1 NO [AUTHENTICATIONFAILED] Authentication failed.")},
       "imap: AUTHENTICATE PLAIN refused: NO [AUTHENTICATIONFAILED] Authentication failed.",
       "p1 AUTHENTICATE PLAIN " + plain + "\r\n"},
      {"LOGINDISABLED without SASL-IR: the credentials after the go-ahead",
       {greet("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED AUTH=PLAIN] ready"), answer("+ "),
        answer("p1 OK [CAPABILITY IMAP4rev1] in"), answer("p2 BAD no such thing"), answer("p3 OK")},
       "imap: SELECT \"INBOX\" refused: BAD no such thing",
       "p1 AUTHENTICATE PLAIN\r\n" + plain + "\r\np2 SELECT \"INBOX\"\r\np3 LOGOUT\r\n"},
      {"8-bit password without LITERAL+: a synchronising literal",
       {greet("* OK [CAPABILITY IMAP4rev1] ready"), answer("+ go ahead"), answer("p1 NO wrong")},
       "imap: LOGIN refused: NO wrong",
       "p1 LOGIN \"probe\" {5}\r\n" + umlaut + "\r\n",
       umlaut},
      {"a literal refused before its bytes: the password stays home",
       {greet("* OK [CAPABILITY IMAP4rev1] ready"), answer("p1 BAD no literals here")},
       "imap: LOGIN refused: BAD no literals here",
       "p1 LOGIN \"probe\" {5}\r\n",
       umlaut},
      {"a reply that quotes the password has it masked",
       {greet("* OK [CAPABILITY IMAP4rev1] ready"), answer("p1 BAD Error in LOGIN \"probe\" \"secret\"")},
       "imap: LOGIN refused: BAD Error in LOGIN \"probe\" \"***\"",
       login},
      {"a reply that quotes a password with a quote and a backslash has its quoted form masked",
       {greet("* OK [CAPABILITY IMAP4rev1] ready"), answer(R"(p1 BAD Error in LOGIN "probe" "s\"e\\c")")},
       "imap: LOGIN refused: BAD Error in LOGIN \"probe\" \"***\"",
       R"(p1 LOGIN "probe" "s\"e\\c")"
       "\r\n",
       R"(s"e\c)"},
      {"a BYE greeting",
       {greet("* BYE Too many connections")},
       "imap: the server refused the connection: BYE Too many connections",
       ""},
      {"a greeting that is not IMAP",
       {greet("220 mx.example ESMTP")},
       "imap: malformed response line: 220 mx.example ESMTP",
       ""},
      {"no STARTTLS from a remote host: nothing sent",
       {greet("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready")},
       "imap: 127.0.0.2:{port} does not offer STARTTLS; refusing to log in unencrypted",
       "",
       "secret",
       "127.0.0.2"},
      {"bytes behind the OK to STARTTLS are refused",
       {greet("* OK [CAPABILITY IMAP4rev1 STARTTLS] ready"), answer("p1 OK Begin TLS\r\n* OK injected")},
       "imap: the server sent data after its reply to STARTTLS, before the TLS handshake; refusing it as possible "
       "command injection",
       "p1 STARTTLS\r\n",
       "secret",
       "127.0.0.2"},
      {"a reply with another command's tag",
       {greet("* OK [CAPABILITY IMAP4rev1] ready"), answer("p7 OK")},
       "imap: a reply tagged \"p7\" while waiting for the reply to LOGIN",
       login},
      {"a continuation nobody asked for",
       {greet("* OK [CAPABILITY IMAP4rev1] ready"), answer("+ more")},
       "imap: the server asked for more of LOGIN, which was complete",
       login},
      {"an unreadable SEARCH response",
       {greet("* OK [CAPABILITY IMAP4rev1] ready"), answer("p1 OK [CAPABILITY IMAP4rev1] in"), answer("p2 OK done"),
        answer("* SEARCH 3 x\r\np3 OK done"), answer("p4 OK")},
       "imap: not a message number in a SEARCH response: x",
       login + "p2 SELECT \"INBOX\"\r\np3 UID SEARCH SUBJECT \"tok\"\r\np4 LOGOUT\r\n"},
      {"a silent server: the deadline ends the wait",
       {greet("* OK [CAPABILITY IMAP4rev1] ready"), answer("")},
       "imap: timed out waiting for the reply to LOGIN: the round's deadline passed",
       login,
       "secret",
       "127.0.0.1",
       300ms},
  };
  for (const Dialogue& d : cases) {
    SCOPED_TRACE(d.name);
    testsupport::SmtpServerOptions options;
    options.address = d.host;
    options.script = d.steps;
    testsupport::ScriptedSmtpServer server(options);
    // The port is known once the server is up, so the settings are made after it.
    Settings settings{d.host, server.port(), TlsMode::StartTls, "probe", d.password};
    asio::io_context io;
    const utils::Error err = imaptest::RunToEnd(io, dialogue(settings, d.budget));
    // The expected text is used as a format string to fill in the port. A literal brace in an
    // expected error would therefore have to be doubled.
    EXPECT_EQ(err.Text(), fmt::format(fmt::runtime(d.error), fmt::arg("port", server.port())));
    // Waiting for the close comes before reading the transcript, so that it holds everything the
    // client sent, including a LOGOUT at the very end.
    EXPECT_TRUE(server.WaitForClosedConnections(1)) << "the client left the connection open";
    // The script's answers accept whatever line comes, so a wrong command is noticed here and not
    // by the server.
    EXPECT_EQ(server.Transcript(), d.transcript);
    EXPECT_THAT(server.Mismatches(), testing::IsEmpty());
  }
}

// Both ends are included and each number has a space before it, so the result can go straight
// after "* SEARCH". `to` must stay below the largest uint32_t, or the counter would wrap and the
// loop would not end.
std::string numbers(uint32_t from, uint32_t to) {
  std::string out;
  for (uint32_t n = from; n <= to; ++n) out += " " + std::to_string(n);
  return out;
}

// A server that streams without end is cut off: the hits of one search are
// bounded, and so are the untagged responses of each command and of each
// IDLE, so neither memory nor the time spent reading grows with the stream.
TEST(ImapClient, BoundsWhatAServerStreams) {
  constexpr std::size_t kFlood = 64 * 1024 * 1024;             // far more than any budget
  // About 3.9 KB, so roughly 270 of these lines use up the 1 MiB budget set below.
  const std::string longLine = "* SEARCH" + numbers(1, 1000);  // a few KiB: a fast stream
  // The first two cases exceed the number of hits: 1001 is the first count over the limit, and 600
  // + 600 shows that a second reply does not start the count again. The other two exceed the bytes
  // of untagged responses, once in a command and once in IDLE, where no tagged reply is due until
  // the client ends it.
  struct Case {
    const char* name;
    testsupport::ImapServerScript script;
    bool idle = false;  // IDLE rather than UID SEARCH
    std::string error;
  } const cases[] = {
      {"more hits than a probe search can have",
       {.searchReply = "* SEARCH" + numbers(1, 1001)},
       false,
       "imap: the server reported more than 1000 messages holding one probe's token"},
      {"hits over several replies count together",
       {.searchReply = "* SEARCH" + numbers(1, 600) + "\r\n* SEARCH" + numbers(601, 1200)},
       false,
       "imap: the server reported more than 1000 messages holding one probe's token"},
      {"a SEARCH reply without end",
       {.floodAfter = "UID SEARCH", .floodLine = longLine, .floodBytes = kFlood},
       false,
       "imap: the server sent more than 1 MiB of untagged responses during UID SEARCH"},
      {"untagged responses without end while idling",
       {.floodAfter = "IDLE", .floodLine = "* OK" + std::string(4000, 'x'), .floodBytes = kFlood},
       true,
       "imap: the server sent more than 1 MiB of untagged responses during IDLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedImapServer server(c.script);
    // The captures live in the lambda object, not in the coroutine's frame, so `run` has to be a
    // named variable that outlasts RunToEnd.
    auto run = [&]() -> asio::awaitable<utils::Error> {
      auto ex = co_await asio::this_coro::executor;
      // The real budget is 16 MiB; a smaller one keeps the test fast.
      ImapClient client(ex, {.untaggedBytes = 1024 * 1024});
      // A backstop: should the client keep reading, the deadline ends the session with a different
      // error and the comparison below fails, instead of the test hanging.
      client.SetDeadline(std::chrono::steady_clock::now() + 20s);
      // Named: g++ 12 destroys a braced temporary inside co_await twice.
      Settings settings{"127.0.0.1", server.port(), TlsMode::StartTls, "probe", "secret"};
      utils::Error err = co_await client.Open(settings);
      if (!err) err = co_await client.Select("INBOX");
      if (!err && c.idle) {
        err = co_await client.BeginIdle();
        // WaitIdle takes its own time limit besides the client's deadline. It is armed as far
        // ahead as the deadline, so the flood should end the wait long before either.
        metrics::imap::Wakeup limit(ex);
        limit.Arm(std::chrono::steady_clock::now() + 20s);
        if (!err) {
          utils::Result<bool> news = co_await client.WaitIdle(limit);
          // News or a quiet end would mean the stream was not cut off. An error made up here
          // matches no expected text, so the case fails and says why.
          err = news ? utils::Error("imap: the wait ended without an error") : news.error();
        }
      } else if (!err) {
        auto found = co_await client.SearchSubject("tok");
        // As with the wait, a search that succeeds is turned into an error, since each search case
        // has to be refused.
        err = found ? utils::Error("imap: the search succeeded") : found.error();
      }
      co_await client.Logout();
      co_return err;
    };
    asio::io_context io;
    const utils::Error err = imaptest::RunToEnd(io, run());
    EXPECT_EQ(err.Text(), c.error);
    // Looks at the server's side, as the right error alone would not show when the client stopped.
    // The bound is well above the 1 MiB the client accepts, to leave room for data already in
    // socket buffers, and far below the 64 MiB on offer.
    EXPECT_LT(server.Flooded(), 16 * 1024 * 1024) << "the client read on";
  }
}

using ImapClientWithDovecot = imaptest::WithDovecot;

// IDLE turns a delivery into an event at once: the wait ends on the
// server's EXISTS, long before its own time limit.
TEST_F(ImapClientWithDovecot, IdleReportsADeliveryWhileIdling) {
  // The plain port with StartTls: the session has to be upgraded on the way, which the check of
  // Encrypted() confirms.
  Settings settings{"127.0.0.1", dovecot_->ImapPort(), TlsMode::StartTls, dovecot_->Options().user,
                    dovecot_->Options().password};
  auto run = [&]() -> asio::awaitable<utils::Error> {
    auto ex = co_await asio::this_coro::executor;
    ImapClient client(ex);
    client.SetDeadline(std::chrono::steady_clock::now() + 60s);
    // Errors leave through co_return and checks use EXPECT, because the ASSERT macros contain a
    // plain return, which a coroutine does not allow.
    if (utils::Error err = co_await client.Open(settings)) co_return err;
    EXPECT_TRUE(client.Encrypted());
    EXPECT_TRUE(client.CanIdle());
    if (utils::Error err = co_await client.Select("INBOX")) co_return err;
    if (utils::Error err = co_await client.BeginIdle()) co_return err;
    // Delivered only after IDLE has begun. A message that came earlier could already be counted in
    // the reply to SELECT and would then not arrive as news.
    dovecot_->Deliver("INBOX", imaptest::ProbeMessage("idletoken"));
    metrics::imap::Wakeup limit(ex);
    limit.Arm(std::chrono::steady_clock::now() + 60s);
    utils::Result<bool> news = co_await client.WaitIdle(limit);
    if (!news) co_return news.error();
    EXPECT_TRUE(*news) << "the wait ended without news";
    // Tells the two ways a wait can end apart: a client that merely sat out its limit would leave
    // it due.
    EXPECT_FALSE(limit.Due()) << "the wait ended by its own time limit";
    // IDLE has to be ended before another command may be sent, so this comes before the search.
    if (utils::Error err = co_await client.EndIdle()) co_return err;
    auto uids = co_await client.SearchSubject("idletoken");
    if (!uids) co_return uids.error();
    EXPECT_EQ(uids->size(), 1u);
    co_await client.Logout();
    co_return utils::Error();
  };
  asio::io_context io;
  const utils::Error err = imaptest::RunToEnd(io, run());
  EXPECT_FALSE(err) << err.Text() << "\n" << dovecot_->Log();
}

// The host name leads to the same machine, yet the connection must fail: reaching the right server
// is not enough if its certificate does not have the name that was asked for. With implicit TLS
// the handshake comes before the first IMAP line, so the error comes out of Open and no login is
// tried.
TEST_F(ImapClientWithDovecot, TheCertificateMustNameTheHost) {
  // The server's certificate names 127.0.0.1 only.
  Settings settings{"localhost", dovecot_->ImapsPort(), TlsMode::Implicit, dovecot_->Options().user,
                    dovecot_->Options().password};
  auto run = [&]() -> asio::awaitable<utils::Error> {
    ImapClient client(co_await asio::this_coro::executor);
    client.SetDeadline(std::chrono::steady_clock::now() + 20s);
    utils::Error err = co_await client.Open(settings);
    // Logout is called although Open failed; the error to return is already held in `err`.
    co_await client.Logout();
    co_return err;
  };
  asio::io_context io;
  const utils::Error err = imaptest::RunToEnd(io, run());
  // Compares the start of the message up to the verification failure and leaves open what detail
  // may follow it.
  EXPECT_THAT(err.Text(), HasSubstr("imap: TLS handshake with localhost failed: certificate verify failed"));
}

}  // namespace
