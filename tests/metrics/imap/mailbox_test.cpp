#include "metrics/imap/mailbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "imap_test_env.h"
#include "support/imap_server.h"

namespace {

namespace asio = boost::asio;
using metrics::imap::Found;
using metrics::imap::Mailbox;
using metrics::imap::MailboxOptions;
using metrics::imap::Query;
using metrics::imap::Settings;
using metrics::imap::TlsMode;
using testing::HasSubstr;
using testing::Not;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using FindResult = utils::Result<std::optional<Found>>;

// Runs `io` until `done` holds or `limit` passes; whether it holds.
template <typename Done>
bool RunUntil(asio::io_context& io, Done done, Clock::duration limit) {
  const Clock::time_point end = Clock::now() + limit;
  io.restart();
  while (!done() && Clock::now() < end)
    if (io.run_one_for(end - Clock::now()) == 0 && io.stopped()) break;  // nothing left to run
  return done();
}

// One find on `io`, run until it has its answer: the session task runs for
// as long as the mailbox, so `io` never runs out of work by itself.
FindResult FindOn(asio::io_context& io, Mailbox& mailbox, Query query, Clock::duration budget) {
  auto run = [&]() -> asio::awaitable<std::optional<FindResult>> {
    co_return co_await mailbox.Find(std::move(query), Clock::now() + budget);
  };
  std::optional<FindResult> result;
  asio::co_spawn(io, run(), [&](std::exception_ptr e, std::optional<FindResult> r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  EXPECT_TRUE(RunUntil(
      io, [&] { return result.has_value(); }, budget + 10s));
  return result ? std::move(*result) : FindResult(utils::Error("no answer"));
}

// Starts a find on `io`; `out` holds its answer once it has one.
void StartFind(asio::io_context& io, Mailbox& mailbox, Query query, Clock::duration budget,
               std::optional<FindResult>& out) {
  // Nothing captured: the coroutine outlives this call, and with it the
  // lambda; its parameters live in the coroutine's frame.
  auto run = [](Mailbox& m, Query q, Clock::duration b) -> asio::awaitable<std::optional<FindResult>> {
    co_return co_await m.Find(std::move(q), Clock::now() + b);
  };
  asio::co_spawn(io, run(mailbox, std::move(query), budget), [&out](std::exception_ptr e, std::optional<FindResult> r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
}

// A mailbox session on a scripted server that only news or a new find
// wakes (the poll period is an hour), counting its IDLEs on INBOX and on
// Junk, and keeping its errors.
struct ScriptedSession {
  explicit ScriptedSession(const testsupport::ScriptedImapServer& server, MailboxOptions o = {})
      : mailbox(io.get_executor(), {"127.0.0.1", server.port(), TlsMode::StartTls, "probe", "secret"},
                options(std::move(o))) {}
  ~ScriptedSession() {
    mailbox.Stop();
    RunUntil(
        io, [] { return false; }, 2s);
  }
  MailboxOptions options(MailboxOptions o) {
    o.pollPeriod = 1h;
    // On the strand, and io runs on this thread only.
    o.onIdle = [this](const std::string& folder) { ++(folder == "Junk" ? junkIdles : idles); };
    o.onError = [this](const utils::Error& e) { errors.push_back(e.Text()); };
    return o;
  }

  asio::io_context io;
  int idles = 0;
  int junkIdles = 0;
  std::vector<std::string> errors;
  Mailbox mailbox;
};

// News that nobody waits for wakes nothing: once the probe is found the
// session idles, and an EXISTS then, or one inside the SEARCH reply that
// found the probe, does not make it send IDLE and DONE back to back.
TEST(ImapMailbox, NewsNobodyWaitsForWakesNothing) {
  struct {
    const char* name;
    std::string searchReply;
    bool existsWhileIdle;
  } const cases[] = {
      {"an EXISTS while nothing waits", "* SEARCH 7", true},
      {"an EXISTS inside the SEARCH reply that found the probe", "* 2 EXISTS\r\n* SEARCH 7", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedImapServer server({.searchReply = c.searchReply});
    asio::io_context io;
    MailboxOptions options;
    options.pollPeriod = 1h;
    int idles = 0;
    options.onIdle = [&](const std::string&) { ++idles; };  // on the strand, and io runs on this thread only
    Mailbox mailbox(io.get_executor(), {"127.0.0.1", server.port(), TlsMode::StartTls, "probe", "secret"}, options);
    FindResult found = FindOn(io, mailbox, {"tok", {}, false}, 10s);
    ASSERT_TRUE(found && found->has_value()) << (found ? "not found" : found.error().Text());
    ASSERT_TRUE(RunUntil(
        io, [&] { return idles > 0; }, 10s))
        << "the session did not idle";
    if (c.existsWhileIdle) server.Push("* 5 EXISTS\r\n");
    RunUntil(
        io, [] { return false; }, 2s);
    EXPECT_LE(server.Count("IDLE"), 2u);
    mailbox.Stop();
    RunUntil(
        io, [] { return false; }, 5s);
  }
}

// A report of new messages that comes after a find was searched (here in
// the reply to its search, before the probe is visible) searches again at
// once, not a poll period later.
TEST(ImapMailbox, NewsAfterASearchSearchesAgainAtOnce) {
  testsupport::ScriptedImapServer server({.searchReplies = {"* 2 EXISTS\r\n* SEARCH", "* SEARCH 7"}});
  asio::io_context io;
  MailboxOptions options;
  options.pollPeriod = 1h;
  Mailbox mailbox(io.get_executor(), {"127.0.0.1", server.port(), TlsMode::StartTls, "probe", "secret"}, options);
  FindResult found = FindOn(io, mailbox, {"tok", {}, false}, 10s);
  ASSERT_TRUE(found && found->has_value()) << (found ? "not found" : found.error().Text());
  EXPECT_EQ(server.Count("UID SEARCH"), 2u);
  mailbox.Stop();
  RunUntil(
      io, [] { return false; }, 5s);
}

// A junk folder gets a connection of its own, which idles on it: a new
// message there (its EXISTS on that connection) is found and removed there,
// the poll period (an hour) cannot have, and the first connection never
// selects the junk folder nor asks for NOTIFY. Once no find names the
// folder for the quiet period, its connection logs out; the next find opens
// it again.
TEST(ImapMailbox, AJunkFolderIsSearchedOnAConnectionOfItsOwn) {
  testsupport::ScriptedImapServer server(
      {.capabilities = "IMAP4rev1 IDLE UIDPLUS NOTIFY", .searchReplies = {"* SEARCH", "* SEARCH", "* SEARCH 7"}});
  MailboxOptions options;
  options.junkQuiet = 300ms;
  ScriptedSession session(server, options);
  std::optional<FindResult> result;
  StartFind(session.io, session.mailbox, {"tok", {"Junk"}, false}, 30s, result);
  ASSERT_TRUE(RunUntil(
      session.io, [&] { return session.idles > 0 && session.junkIdles > 0; }, 10s))
      << "the two connections did not idle";
  ASSERT_EQ(server.Connections(), 2u);
  EXPECT_EQ(server.Count("UID SEARCH"), 2u);
  const std::size_t first = server.CountOn(0, "SELECT \"INBOX\"") == 1 ? 0 : 1;
  const std::size_t junk = 1 - first;

  server.PushOn(junk, "* 2 EXISTS\r\n");
  ASSERT_TRUE(RunUntil(
      session.io, [&] { return result.has_value(); }, 10s));
  ASSERT_TRUE(*result) << result->error().Text();
  ASSERT_TRUE((**result).has_value()) << "not found before the deadline";
  EXPECT_EQ((**result)->folder, "Junk");
  EXPECT_EQ(server.CountOn(junk, "SELECT \"Junk\""), 1u);
  EXPECT_EQ(server.CountOn(junk, "UID EXPUNGE 7"), 1u);
  EXPECT_EQ(server.CountOn(first, "SELECT \"Junk\""), 0u);
  EXPECT_EQ(server.CountOn(first, "NOTIFY"), 0u);
  EXPECT_EQ(server.CountOn(junk, "SELECT \"INBOX\""), 0u);

  ASSERT_TRUE(RunUntil(
      session.io, [&] { return server.CountOn(junk, "LOGOUT") == 1; }, 10s))
      << "the quiet junk folder's connection stayed open";
  EXPECT_EQ(server.CountOn(first, "LOGOUT"), 0u);
  std::optional<FindResult> again;
  StartFind(session.io, session.mailbox, {"tok2", {"Junk"}, false}, 1s, again);
  ASSERT_TRUE(RunUntil(
      session.io, [&] { return again.has_value(); }, 10s));
  EXPECT_EQ(server.Connections(), 3u);
  EXPECT_EQ(server.CountOn(2, "SELECT \"Junk\""), 1u);
  EXPECT_THAT(session.errors, testing::IsEmpty());
}

// When the server refuses a junk folder its own connection (here at its
// limit of connections at once), the probe is not failed: the first
// connection searches the folder too, and under NOTIFY a STATUS for it, sent
// while the session idles, searches it at once; the poll period (an hour)
// cannot have. A server without NOTIFY is asked for nothing, and the same
// report then changes nothing: the junk folder waits for the poll period.
TEST(ImapMailbox, WithoutItsOwnConnectionAJunkFolderIsWatchedWithNotify) {
  struct {
    const char* name;
    std::string capabilities;
    bool found;
  } const cases[] = {
      {"NOTIFY offered", "IMAP4rev1 IDLE UIDPLUS NOTIFY", true},
      {"NOTIFY not offered", "IMAP4rev1 IDLE UIDPLUS", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The find's first searches, in Junk and INBOX, miss; the one after
    // the report finds the probe.
    testsupport::ScriptedImapServer server({.capabilities = c.capabilities,
                                            .searchReplies = {"* SEARCH", "* SEARCH", "* SEARCH", "* SEARCH 7"},
                                            .maxConnections = 1});
    ScriptedSession session(server);
    // The first connection logs in first (a warm-up find's search misses);
    // the junk folder's is the one refused.
    ASSERT_TRUE(FindOn(session.io, session.mailbox, {"warm", {}, false}, 200ms));
    ASSERT_TRUE(RunUntil(
        session.io, [&] { return session.idles > 0; }, 10s));
    std::optional<FindResult> result;
    StartFind(session.io, session.mailbox, {"tok", {"Junk"}, false}, 3s, result);
    ASSERT_TRUE(RunUntil(
        session.io, [&] { return !session.errors.empty() && server.Count("UID SEARCH") == 3; }, 10s))
        << "the junk folder was not searched over the first connection";
    EXPECT_THAT(session.errors,
                testing::ElementsAre(testing::AllOf(HasSubstr("Maximum number of connections"),
                                                    HasSubstr("a second connection, for junk folder \"Junk\""))));
    const int idling = session.idles;
    ASSERT_TRUE(RunUntil(
        session.io, [&] { return session.idles > idling; }, 10s))
        << "the session did not idle";
    server.Push("* STATUS Junk (MESSAGES 1 UIDNEXT 5)\r\n");
    ASSERT_TRUE(RunUntil(
        session.io, [&] { return result.has_value(); }, 10s));
    ASSERT_TRUE(*result) << result->error().Text();
    if (c.found) {
      ASSERT_TRUE((**result).has_value()) << "not found before the deadline";
      EXPECT_EQ((**result)->folder, "Junk");
      EXPECT_EQ(server.Count("NOTIFY SET (selected (MessageNew MessageExpunge)) (mailboxes \"INBOX\""), 1u);
    } else {
      EXPECT_FALSE((**result).has_value());
      EXPECT_EQ(server.Count("NOTIFY"), 0u);
      EXPECT_EQ(server.Count("UID SEARCH"), 3u);
    }
    EXPECT_EQ(session.junkIdles, 0);
  }
}

// Where the junk folder is watched with NOTIFY (its own connection refused),
// a find whose token was drawn after that and after the folder's last news
// does not select it: nothing can have reached it. One whose token is older
// does, and so does every find once news of the folder has come after its
// token.
TEST(ImapMailbox, AQuietJunkFolderIsNotSearchedForANewToken) {
  testsupport::ScriptedImapServer server(
      {.capabilities = "IMAP4rev1 IDLE UIDPLUS NOTIFY", .searchReply = "* SEARCH", .maxConnections = 1});
  ScriptedSession session(server);
  asio::io_context& io = session.io;
  Mailbox& mailbox = session.mailbox;
  const Clock::time_point old = Clock::now();
  // The first connection logs in first; the junk folder's is the one refused.
  ASSERT_TRUE(FindOn(io, mailbox, {"first", {}, false}, 200ms));
  std::optional<FindResult> warmUp;
  StartFind(io, mailbox, {"warm", {"Junk"}, false}, 2s, warmUp);
  ASSERT_TRUE(RunUntil(
      io, [&] { return server.Count("NOTIFY") == 1 && server.Count("IDLE") > 0; }, 10s));
  ASSERT_TRUE(RunUntil(
      io, [&] { return warmUp.has_value(); }, 15s));
  ASSERT_TRUE(*warmUp) << warmUp->error().Text();
  const std::size_t selects = server.Count("SELECT \"Junk\"");
  EXPECT_EQ(selects, 1u);

  FindResult fresh = FindOn(io, mailbox, {"fresh", {"Junk"}, false, Clock::now()}, 300ms);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(server.Count("SELECT \"Junk\""), selects) << "a quiet junk folder was searched";

  FindResult older = FindOn(io, mailbox, {"older", {"Junk"}, false, old}, 300ms);
  ASSERT_TRUE(older) << older.error().Text();
  EXPECT_EQ(server.Count("SELECT \"Junk\""), selects + 1) << "a token older than the watch skipped the folder";

  const Clock::time_point drawn = Clock::now();
  server.Push("* STATUS Junk (MESSAGES 2 UIDNEXT 9)\r\n");
  RunUntil(
      io, [] { return false; }, 300ms);  // the report arrives while nothing waits
  FindResult afterNews = FindOn(io, mailbox, {"afterNews", {"Junk"}, false, drawn}, 300ms);
  ASSERT_TRUE(afterNews) << afterNews.error().Text();
  EXPECT_EQ(server.Count("SELECT \"Junk\""), selects + 2) << "news after the token was drawn did not count";
}

class ImapMailboxWithDovecot : public imaptest::WithDovecot {
 protected:
  Settings implicitTls() const {
    return {"127.0.0.1", dovecot_->ImapsPort(), TlsMode::Implicit, dovecot_->Options().user,
            dovecot_->Options().password};
  }

  // One Find run to its end on the test's io_context, the mailbox staying
  // open between calls.
  FindResult find(Mailbox& mailbox, Query query, std::chrono::milliseconds budget) {
    return FindOn(io_, mailbox, std::move(query), budget);
  }

  // Stops the mailbox and lets its session log out and end.
  void finish(Mailbox& mailbox) {
    mailbox.Stop();
    io_.restart();
    io_.run_for(10s);
  }

  MailboxOptions recordErrors() {
    MailboxOptions options;
    options.onError = [this](const utils::Error& e) {
      std::lock_guard lock(mu_);
      errors_.push_back(e.Text());
    };
    return options;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

  asio::io_context io_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(ImapMailboxWithDovecot, FindsInTheFolderAndTheJunkFoldersAndRemoves) {
  const std::string inbox = dovecot_->Deliver("INBOX", imaptest::ProbeMessage("tokenInbox1"));
  const std::string kept = dovecot_->Deliver("INBOX", imaptest::ProbeMessage("tokenKept22"));
  const std::string junk = dovecot_->Deliver("Junk", imaptest::ProbeMessage("tokenJunk33"));
  Mailbox mailbox(io_.get_executor(), implicitTls(), recordErrors());

  struct {
    const char* name;
    Query query;
    std::string folder;  // "" for not found
    std::string file;    // the message's file
    bool staysThere = false;
    std::string error{};  // what a find that ends at its deadline fails with
  } const cases[] = {
      {"in the watched folder, removed", {"tokenInbox1", {}, false}, "INBOX", inbox},
      {"deletion disabled: it stays", {"tokenKept22", {}, true}, "INBOX", kept, true},
      {"a junk folder not named is not searched", {"tokenJunk33", {}, false}, "", ""},
      {"never delivered", {"tokenNever44", {"Junk"}, false}, "", ""},
      {"a junk folder that does not exist",
       {"tokenNever45", {"Spam"}, false},
       "",
       "",
       false,
       "imap: SELECT \"Spam\" refused: NO"},
      {"in a junk folder, removed; a missing one does not stop the search",
       {"tokenJunk33", {"Spam", "Junk"}, false},
       "Junk",
       junk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point before = Clock::now();
    FindResult result = find(mailbox, c.query, c.folder.empty() ? 1500ms : 20s);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_THAT(result.error().Text(), HasSubstr(c.error));
      continue;
    }
    if (c.folder.empty()) {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_FALSE(result->has_value());
      continue;
    }
    ASSERT_TRUE(result) << result.error().Text() << "\n" << dovecot_->Log();
    ASSERT_TRUE(result->has_value());
    const Found& found = **result;
    EXPECT_EQ(found.folder, c.folder);
    EXPECT_FALSE(found.removal) << found.removal.Text();
    EXPECT_GE(found.detectedAt, before);
    const auto files = dovecot_->Messages(c.folder);
    const bool there =
        std::any_of(files.begin(), files.end(), [&](const std::string& f) { return f.rfind(c.file, 0) == 0; });
    EXPECT_EQ(there, c.staysThere);
  }
  finish(mailbox);
  // Reported by the folder's own connection and by the first, which then
  // searches it too: once, unless a clean search came in between.
  EXPECT_THAT(errors(), testing::Not(testing::IsEmpty()));
  EXPECT_THAT(errors(), testing::Each(HasSubstr("imap: SELECT \"Spam\" refused: NO")));
}

TEST_F(ImapMailboxWithDovecot, AWrongPasswordIsAClearErrorWithoutThePassword) {
  Settings settings = implicitTls();
  settings.password = "wrong \"horse\" battery";
  Mailbox mailbox(io_.get_executor(), settings, recordErrors());
  FindResult result = find(mailbox, {"tokenNever55", {}, false}, 3s);
  finish(mailbox);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "imap: LOGIN refused: NO [AUTHENTICATIONFAILED] Authentication failed.");
  ASSERT_THAT(errors(), testing::ElementsAre(result.error().Text()));  // once, however often retried
}

// A new message in the watched folder ends the wait at once: the poll period
// is an hour, so only IDLE can bring the news. The message comes once the
// find's first search has missed it and the session idles again.
TEST_F(ImapMailboxWithDovecot, IdleWakesAWaitingFind) {
  MailboxOptions options = recordErrors();
  options.pollPeriod = 1h;
  int idles = 0;
  options.onIdle = [&](const std::string&) { ++idles; };  // on the strand, and io_ runs on this thread only
  Mailbox mailbox(io_.get_executor(), implicitTls(), options);
  FindResult warmUp = find(mailbox, {"tokenNone66", {}, false}, 500ms);
  ASSERT_TRUE(warmUp) << warmUp.error().Text();
  io_.restart();
  while (idles == 0 && io_.run_one()) {
  }
  const int idling = idles;

  // A named query: g++ 12 destroys a braced temporary inside co_await twice.
  auto run = [&](Query query) -> asio::awaitable<std::optional<FindResult>> {
    co_return co_await mailbox.Find(std::move(query), Clock::now() + 60s);
  };
  std::optional<FindResult> result;
  asio::co_spawn(io_, run(Query{"tokenIdle77", {}, false}), [&](std::exception_ptr e, std::optional<FindResult> r) {
    if (e) std::rethrow_exception(e);
    result = std::move(r);
  });
  while (idles == idling && !result && io_.run_one()) {
  }
  ASSERT_FALSE(result) << "the find ended before the delivery";
  dovecot_->Deliver("INBOX", imaptest::ProbeMessage("tokenIdle77"));
  while (!result && io_.run_one()) {
  }
  ASSERT_TRUE(result && *result) << (result ? result->error().Text() : "no result");
  ASSERT_TRUE((*result)->has_value()) << "not found within a minute";
  EXPECT_EQ((**result)->folder, "INBOX");
  finish(mailbox);
  EXPECT_THAT(errors(), testing::IsEmpty());
}

// A probe appended to Junk while its find waits is found through the
// folder's own connection, idling there: the poll period is an hour, and
// the find's first search of Junk came before the message.
TEST_F(ImapMailboxWithDovecot, AJunkProbeIsFoundLongBeforeThePollPeriod) {
  MailboxOptions options = recordErrors();
  options.pollPeriod = 1h;
  int junkIdles = 0;
  options.onIdle = [&](const std::string& folder) { junkIdles += folder == "Junk" ? 1 : 0; };
  Mailbox mailbox(io_.get_executor(), implicitTls(), options);
  FindResult warmUp = find(mailbox, {"tokenNone88", {"Junk"}, false}, 500ms);
  ASSERT_TRUE(warmUp) << warmUp.error().Text();
  ASSERT_TRUE(RunUntil(
      io_, [&] { return junkIdles > 0; }, 10s))
      << "the junk folder's connection did not idle";
  const int idling = junkIdles;

  std::optional<FindResult> result;
  StartFind(io_, mailbox, {"tokenJunk99", {"Junk"}, false, Clock::now()}, 60s, result);
  ASSERT_TRUE(RunUntil(
      io_, [&] { return junkIdles > idling || result; }, 10s));
  ASSERT_FALSE(result) << "the find ended before the delivery";
  dovecot_->Append("Junk", imaptest::ProbeMessage("tokenJunk99"));
  ASSERT_TRUE(RunUntil(
      io_, [&] { return result.has_value(); }, 30s))
      << "not found: " << dovecot_->Log();
  ASSERT_TRUE(*result) << result->error().Text();
  ASSERT_TRUE((**result).has_value());
  EXPECT_EQ((**result)->folder, "Junk");
  EXPECT_THAT(dovecot_->Messages("Junk"), testing::IsEmpty());
  finish(mailbox);
  EXPECT_THAT(errors(), testing::IsEmpty());
}

// An unrelated message while no probe waits leaves the session in its IDLE.
TEST_F(ImapMailboxWithDovecot, AnUnrelatedMessageWakesNothing) {
  MailboxOptions options = recordErrors();
  options.pollPeriod = 1h;
  int idles = 0;
  options.onIdle = [&](const std::string&) { ++idles; };
  Mailbox mailbox(io_.get_executor(), implicitTls(), options);
  FindResult warmUp = find(mailbox, {"tokenNone12", {}, false}, 500ms);
  ASSERT_TRUE(warmUp) << warmUp.error().Text();
  ASSERT_TRUE(RunUntil(
      io_, [&] { return idles > 0; }, 10s))
      << "the session did not idle";
  const int before = idles;
  dovecot_->Deliver("INBOX", imaptest::ProbeMessage("unrelated13"));
  RunUntil(
      io_, [] { return false; }, 2s);
  EXPECT_LE(idles - before, 2);
  finish(mailbox);
  EXPECT_THAT(errors(), testing::IsEmpty());
}

TEST_F(ImapMailboxWithDovecot, FindsFailWhileTheServerIsDownAndSucceedAfter) {
  MailboxOptions options = recordErrors();
  options.minBackoff = 100ms;
  options.maxBackoff = 1s;
  Mailbox mailbox(io_.get_executor(), implicitTls(), options);

  dovecot_->Deliver("INBOX", imaptest::ProbeMessage("tokenBefore8"));
  FindResult before = find(mailbox, {"tokenBefore8", {}, false}, 20s);
  ASSERT_TRUE(before && before->has_value()) << before.error().Text();

  dovecot_->Stop();
  FindResult down = find(mailbox, {"tokenDown999", {}, false}, 2s);
  ASSERT_FALSE(down) << "a find succeeded with the server down";
  EXPECT_THAT(down.error().Text(), HasSubstr("imap: "));
  EXPECT_THAT(down.error().Text(), Not(HasSubstr(dovecot_->Options().password)));

  dovecot_->Start();
  dovecot_->Deliver("INBOX", imaptest::ProbeMessage("tokenAfter10"));
  FindResult after = find(mailbox, {"tokenAfter10", {}, false}, 30s);
  ASSERT_TRUE(after) << after.error().Text() << "\n" << dovecot_->Log();
  EXPECT_TRUE(after->has_value());
  finish(mailbox);
  EXPECT_THAT(errors(), Not(testing::IsEmpty()));
}

}  // namespace
