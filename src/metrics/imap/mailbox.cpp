#include "metrics/imap/mailbox.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <set>

#include "async/spawn.h"
#include "async/strand.h"
#include "metrics/imap/limits.h"
#include "metrics/imap/pending_find.h"
#include "metrics/imap/response.h"
#include "metrics/imap/wakeup.h"

namespace metrics::imap {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using utils::Error;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr const char* kStopped = "imap: the mailbox session was stopped";

}  // namespace

// Everything of one connection of a Mailbox, on the Mailbox's strand: the
// session of the watched folder, or one of the sessions it opens for its
// junk folders (`owner` set), whose watched folder is that junk folder. The
// run task and each Find hold it.
class MailboxSession : public std::enable_shared_from_this<MailboxSession> {
 public:
  MailboxSession(asio::any_io_executor strand, Settings settings, MailboxOptions options,
                 std::weak_ptr<MailboxSession> owner = {})
      : strand_(std::move(strand)),
        settings_(std::move(settings)),
        options_(std::move(options)),
        owner_(std::move(owner)),
        wakeup_(strand_),
        backoff_(options_.minBackoff) {}

  const asio::any_io_executor& strand() const { return strand_; }
  std::string address() const { return ServerAddress(settings_); }

  static awaitable<void> Run(std::shared_ptr<MailboxSession> self) { co_await self->run(); }

  static awaitable<FindResult> Find(std::shared_ptr<MailboxSession> self, Query query, Clock::time_point deadline) {
    co_return co_await self->find(std::move(query), deadline);
  }

  void Stop() {
    stopped_ = true;
    for (const auto& [folder, session] : junkSessions_) session->Stop();
    wakeup_.Ring();
  }

 private:
  awaitable<FindResult> find(Query query, Clock::time_point deadline) {
    if (stopped_) co_return Error(kStopped);
    auto pending = add(std::move(query), deadline);
    for (const std::string& folder : junkFolders(*pending)) {
      if (std::find(junkNamed_.begin(), junkNamed_.end(), folder) == junkNamed_.end()) junkNamed_.push_back(folder);
      delegate(pending, folder);
    }
    co_await pending->timer.async_wait(kNoThrow);
    for (const auto& delegated : pending->delegates) delegated->abandoned = true;
    if (pending->done) co_return std::move(pending->result);
    // The deadline, or the caller gave up.
    pending->abandoned = true;
    std::erase(pending_, pending);
    if (lastError_) co_return lastError_;
    co_return std::optional<Found>();
  }

  std::shared_ptr<PendingFind> add(Query query, Clock::time_point deadline) {
    auto pending = std::make_shared<PendingFind>(strand_, std::move(query), deadline);
    pending_.push_back(pending);
    wakeup_.Ring();
    return pending;
  }

  // Has the junk folder's own session look for the find's token there too;
  // what it finds completes the find.
  void delegate(const std::shared_ptr<PendingFind>& find, const std::string& folder) {
    Query query{find->query.token, {}, find->query.disableDeletion, find->query.tokenTime};
    std::shared_ptr<PendingFind> delegated = junkSession(folder).add(std::move(query), find->timer.expiry());
    delegated->onFound = [weak = std::weak_ptr<PendingFind>(find)](Found found) {
      if (auto f = weak.lock(); f && !f->done && !f->abandoned) Complete(*f, std::optional<Found>(std::move(found)));
    };
    find->delegates.push_back(std::move(delegated));
  }

  // The session of a junk folder's own connection, made at the first find
  // that names the folder. It reports its failures through this session, so
  // that one both see is reported once.
  MailboxSession& junkSession(const std::string& folder) {
    std::shared_ptr<MailboxSession>& session = junkSessions_[folder];
    if (session) return *session;
    Settings settings = settings_;
    settings.folder = folder;
    MailboxOptions options = options_;
    options.onError = [owner = weak_from_this()](const Error& error) {
      if (auto self = owner.lock()) self->report(error);
    };
    session = std::make_shared<MailboxSession>(strand_, std::move(settings), std::move(options), weak_from_this());
    async::Spawn(strand_, fmt::format("imap junk folder session {}/{}", address(), folder), Run(session));
    return *session;
  }

  // Whether the junk folder is searched by a session of its own: one was
  // made, and has not failed since its last clean search.
  bool delegated(const std::string& folder) const {
    const auto it = junkSessions_.find(folder);
    return it != junkSessions_.end() && !it->second->failing_;
  }

  // Whether this session searches `folder` for `find`.
  bool wants(const PendingFind& find, const std::string& folder) const {
    return !find.done && !find.abandoned && find.Wants(folder, settings_.folder) && !delegated(folder);
  }

  bool waiting() const {
    return std::any_of(pending_.begin(), pending_.end(), [](const auto& f) { return !f->done && !f->abandoned; });
  }

  void report(const Error& error) {
    if (options_.onError && error.Text() != reported_) {
      reported_ = error.Text();
      options_.onError(error);
    }
  }

  // A junk folder's session that fails hands its folder back to its owner
  // until it searches cleanly again; the owner is woken to search it.
  void fail(const Error& error) {
    lastError_ = error;
    report(error);
    if (!failing_)
      if (auto owner = owner_.lock()) owner->wakeup_.Ring();
    failing_ = true;
  }

  void succeeded() {
    lastError_ = Error();
    reported_.clear();
    backoff_ = options_.minBackoff;
    failing_ = false;
  }

  // A junk folder's session whose folder no find has named for the quiet
  // period: its connection is closed until the next such find.
  bool quietLongEnough() const { return !owner_.expired() && Clock::now() >= lastBusy_ + options_.junkQuiet; }

  // Why a junk folder's own connection could not be opened, and what
  // happens instead.
  Error openFailure(const Error& error) const {
    if (owner_.expired()) return error;
    return Error(
        fmt::format("{} (a second connection, for junk folder \"{}\"; it is searched over the first "
                    "meanwhile)",
                    error.Text(), Printable(settings_.folder)));
  }

  void backOff() {
    nextAttempt_ = Clock::now() + backoff_;
    backoff_ = std::min(backoff_ * 2, options_.maxBackoff);
  }

  awaitable<void> sleep(Clock::time_point until) {
    wakeup_.Arm(until);
    if (!wakeup_.Due()) co_await wakeup_.Timer().async_wait(kNoThrow);
  }

  awaitable<void> drop() {
    if (client_) co_await client_->Logout();
    client_.reset();
  }

  awaitable<void> run() {
    for (;;) {
      wakeup_.Clear();
      std::erase_if(pending_, [](const auto& f) { return f->done || f->abandoned; });
      if (stopped_) break;
      if (waiting())
        lastBusy_ = Clock::now();
      else if (client_ && quietLongEnough())
        co_await drop();

      if (!client_ || !client_->Usable()) {
        co_await drop();
        if (!waiting()) {
          co_await sleep(Clock::time_point::max());
          continue;
        }
        if (Clock::now() < nextAttempt_) {
          co_await sleep(nextAttempt_);
          continue;
        }
        client_ = std::make_unique<ImapClient>(strand_);
        client_->SetDeadline(Clock::now() + limits::kRound);
        if (Error err = co_await client_->Open(settings_)) {
          fail(openFailure(err));
          backOff();
          co_await drop();  // even when the connection is intact: it is not logged in
          continue;
        }
        idleRefused_ = false;
        notifyTried_.clear();
        watchedSince_.clear();
      }

      if (waiting()) {
        const bool full = Clock::now() >= lastRound_ + options_.pollPeriod;
        if (full) lastRound_ = Clock::now();
        if (Error err = co_await searchRound(full)) {
          fail(err);
          if (!client_->Usable()) {
            backOff();
            continue;
          }
        } else {
          succeeded();
          // Reported while searching: search again before settling down,
          // for every find searched before the report. Only after a clean
          // round: a failing one waits for the period.
          if (noteNews() && waiting()) continue;
        }
      }
      if (stopped_) break;
      if (Error err = co_await pause()) {
        fail(err);
        if (!client_->Usable()) backOff();
      }
    }
    for (const auto& find : pending_)
      if (!find->done) Complete(*find, Error(kStopped));
    pending_.clear();
    co_await drop();
  }

  // The junk folders that `find` names, besides the watched folder, each once.
  std::vector<std::string> junkFolders(const PendingFind& find) const {
    std::vector<std::string> folders;
    for (const std::string& folder : find.query.junkFolders)
      if (folder != settings_.folder && std::find(folders.begin(), folders.end(), folder) == folders.end())
        folders.push_back(folder);
    return folders;
  }

  // The junk folders that this session searches for waiting finds, each
  // once, in the order the finds name them.
  std::vector<std::string> junkFolders() const {
    std::vector<std::string> folders;
    for (const auto& find : pending_)
      if (!find->done && !find->abandoned)
        for (const std::string& folder : junkFolders(*find))
          if (!delegated(folder) && std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    return folders;
  }

  // Every folder some waiting find names, junk folders first: the watched
  // folder comes last, so that it is still selected for the IDLE after the
  // round and nothing that arrives in between goes unreported.
  std::vector<std::string> roundFolders() const {
    std::vector<std::string> folders = junkFolders();
    folders.push_back(settings_.folder);
    return folders;
  }

  static Clock::time_point at(const std::map<std::string, Clock::time_point>& times, const std::string& folder) {
    const auto it = times.find(folder);
    return it == times.end() ? Clock::time_point::min() : it->second;
  }

  // Takes what the server reported of new messages, in the selected folder
  // or (under NOTIFY) elsewhere, and notes when, whoever waits: whether any
  // of it concerns a folder that a waiting find names.
  bool noteNews() {
    const Clock::time_point now = Clock::now();
    std::set<std::string> folders = client_->TakeNewsElsewhere();
    if (client_->NewMessages() && !client_->Selected().empty()) folders.insert(client_->Selected());
    client_->ClearNewMessages();
    bool wanted = false;
    for (const std::string& folder : folders) {
      news_[folder] = now;
      wanted =
          wanted || std::any_of(pending_.begin(), pending_.end(), [&](const auto& f) { return wants(*f, folder); });
    }
    return wanted;
  }

  // Whether the server would have reported any new message in the junk
  // folder since `since`, and reported none: NOTIFY has watched it on this
  // connection since then, and no news of it came after.
  bool quietSince(const std::string& folder, Clock::time_point since) const {
    const Clock::time_point watched = at(watchedSince_, folder);
    return folder != settings_.folder && watched != Clock::time_point::min() && watched <= since &&
           at(news_, folder) < since;
  }

  // Whether `find` is searched in `folder` in this round: in a full round
  // (each poll period), always; otherwise when it was never searched there
  // (a new find: its first search comes at once, whatever the server said
  // before, unless NOTIFY tells that nothing came to that junk folder since
  // the token was drawn), or when the server reported new messages in that
  // folder after its last search there. So a find that comes, or news, costs
  // the searches it needs, not one for every find in every folder.
  bool due(const PendingFind& find, const std::string& folder, bool full) const {
    const Clock::time_point searched = find.SearchedIn(folder);
    if (full) return true;
    if (searched == Clock::time_point::min()) return !quietSince(folder, find.query.tokenTime);
    return searched <= at(news_, folder);
  }

  // While a junk folder is selected its news comes as EXISTS, which the
  // server need not send before the folder is left; so NOTIFY counts as
  // watching it only from then on.
  awaitable<Error> select(const std::string& folder) {
    const std::string left = client_->Selected();
    Error refusal = co_await client_->Select(folder);
    if (const auto it = watchedSince_.find(left); it != watchedSince_.end()) it->second = Clock::now();
    co_return refusal;
  }

  // One search for each waiting find in each folder it names and is due in.
  // A folder that cannot be selected or searched does not keep the others
  // from being searched; its error is the round's. A broken connection ends
  // the round.
  awaitable<Error> searchRound(bool full) {
    client_->SetDeadline(Clock::now() + limits::kRound);
    Error roundError;
    const std::vector<std::shared_ptr<PendingFind>> finds = pending_;  // Find may add to pending_ meanwhile
    for (const std::string& folder : roundFolders()) {
      const auto wanted = [&](const std::shared_ptr<PendingFind>& f) {
        return wants(*f, folder) && due(*f, folder, full);
      };
      if (std::none_of(finds.begin(), finds.end(), wanted)) continue;
      if (client_->Selected() != folder) {
        if (Error err = co_await select(folder)) {
          if (!client_->Usable()) co_return err;
          if (!roundError) roundError = std::move(err);
          continue;
        }
      }
      client_->ClearNewMessages();
      // Every due find is searched before anything is removed, and all that
      // was found goes in one removal: an expunge can take a server tens of
      // milliseconds, which would delay the detections behind it.
      std::vector<std::pair<std::shared_ptr<PendingFind>, Found>> hits;
      std::vector<uint32_t> doomed;
      const auto settle = [&](const Error& removal) {
        for (auto& [find, found] : hits) {
          if (!find->query.disableDeletion) found.removal = removal;
          if (!find->done && !find->abandoned) Complete(*find, std::optional<Found>(std::move(found)));
        }
      };
      for (const auto& find : finds) {
        if (!wanted(find)) continue;
        find->searched[folder] = Clock::now();
        utils::Result<std::vector<uint32_t>> uids = co_await client_->SearchSubject(find->query.token);
        if (!uids) {
          if (!client_->Usable()) {
            settle(uids.error());
            co_return uids.error();
          }
          if (!roundError) roundError = uids.error();
          continue;
        }
        if (uids->empty() || find->done || find->abandoned) continue;
        hits.emplace_back(find, Found{folder, Clock::now(), Error()});
        if (!find->query.disableDeletion) doomed.insert(doomed.end(), uids->begin(), uids->end());
      }
      const Error removal = co_await client_->Delete(doomed);
      settle(removal);
      if (!client_->Usable()) co_return removal;
    }
    co_return roundError;
  }

  // Waits for the next round: until the poll period has passed since the
  // last one while finds wait (a long while otherwise), a find or a stop
  // rings, or the server reports new messages in a folder a waiting find
  // names. IDLE when the server offers it and has not refused it on this
  // connection; otherwise a timer, and NOOP now and then to keep the
  // connection alive. Without NOTIFY, IDLE reports the watched folder only.
  awaitable<Error> pause() {
    const Clock::time_point renew = Clock::now() + limits::kIdleRenew;
    Clock::time_point until = waiting() ? std::min(lastRound_ + options_.pollPeriod, renew) : renew;
    if (!waiting() && !owner_.expired()) until = std::min(until, lastBusy_ + options_.junkQuiet);
    wakeup_.Arm(until);
    if (wakeup_.Due()) co_return Error();
    client_->SetDeadline(Clock::now() + limits::kRound);
    Error refusal;
    if (client_->CanIdle() && !idleRefused_) {
      if (client_->Selected() != settings_.folder) refusal = co_await select(settings_.folder);
      if (!refusal) {
        Error notify = co_await watchJunkFolders();
        if (!client_->Usable()) co_return notify;
      }
      if (!refusal) refusal = co_await client_->BeginIdle();
      if (!client_->Usable()) co_return refusal;
      if (!refusal) {
        if (options_.onIdle) options_.onIdle(settings_.folder);
        // News that nobody waits for wakes nothing: a find that comes
        // later searches at once anyway.
        utils::Result<bool> news = co_await client_->WaitIdle(wakeup_, waiting(), junkFolders());
        if (!news) co_return news.error();
        noteNews();
        if (*news && options_.onNews) options_.onNews(settings_.folder);
        client_->SetDeadline(Clock::now() + limits::kRound);
        co_return co_await client_->EndIdle();
      }
      // Refused: the timer instead, so a refusal never turns into a loop.
      idleRefused_ = true;
    }
    co_await sleep(until);
    if (!waiting() && !wakeup_.Rung() && !stopped_)
      if (Error err = co_await client_->Noop()) co_return err;
    co_return refusal;
  }

  // Under NOTIFY, has the server report new messages in every junk folder
  // a find has named on this connection and that has no session of its own
  // (see delegated) while the session idles on the watched folder, and in
  // the watched folder while a junk folder is selected for a search. The
  // folders stay watched when their finds end, so that a later find knows
  // what came meanwhile. Each set is asked for once per connection: a
  // refusal (a folder the server cannot watch) leaves the junk folders to
  // the poll period and the watched folder to IDLE, as without NOTIFY. A
  // folder whose own session takes it over counts as no longer watched,
  // whatever the server still reports of it.
  awaitable<Error> watchJunkFolders() {
    if (!client_->CanNotify()) co_return Error();
    std::vector<std::string> folders;
    std::copy_if(junkNamed_.begin(), junkNamed_.end(), std::back_inserter(folders),
                 [&](const std::string& folder) { return !delegated(folder); });
    if (folders == notifyTried_) co_return Error();
    notifyTried_ = folders;
    std::erase_if(watchedSince_, [&](const auto& watched) {
      return std::find(folders.begin(), folders.end(), watched.first) == folders.end();
    });
    if (folders.empty()) co_return Error();
    folders.insert(folders.begin(), settings_.folder);
    Error refusal = co_await client_->Notify(folders);
    if (refusal) {
      watchedSince_.clear();
      co_return refusal;
    }
    const Clock::time_point now = Clock::now();
    for (const std::string& folder : notifyTried_) watchedSince_.try_emplace(folder, now);
    co_return Error();
  }

  asio::any_io_executor strand_;
  Settings settings_;
  MailboxOptions options_;
  std::weak_ptr<MailboxSession> owner_;  // set on a junk folder's own session
  Wakeup wakeup_;
  std::unique_ptr<ImapClient> client_;
  std::vector<std::shared_ptr<PendingFind>> pending_;
  bool stopped_ = false;
  bool idleRefused_ = false;              // IDLE, or the SELECT before it, refused on this connection
  std::vector<std::string> junkNamed_;    // every junk folder a find has named, once
  std::vector<std::string> notifyTried_;  // the junk folders NOTIFY was last asked for on this connection
  std::map<std::string, Clock::time_point> watchedSince_;  // since when NOTIFY reports each of them
  Error lastError_;
  std::string reported_;  // the failure onError heard of last
  Clock::time_point nextAttempt_{};
  Clock::duration backoff_;
  Clock::time_point lastRound_{};                  // the last full round
  std::map<std::string, Clock::time_point> news_;  // when new messages in each folder were last reported
  std::map<std::string, std::shared_ptr<MailboxSession>> junkSessions_;  // by junk folder
  bool failing_ = false;                                                 // failed since the last clean search round
  Clock::time_point lastBusy_;                                           // when finds last waited
};

Mailbox::Mailbox(const asio::any_io_executor& executor, Settings settings, MailboxOptions options) {
  asio::any_io_executor strand = async::MakeStrand(executor);
  const std::string name = "imap mailbox " + ServerAddress(settings);
  session_ = std::make_shared<MailboxSession>(strand, std::move(settings), std::move(options));
  async::Spawn(strand, name, MailboxSession::Run(session_));
}

Mailbox::~Mailbox() { Stop(); }

void Mailbox::Stop() {
  asio::post(session_->strand(), [session = session_] { session->Stop(); });
}

awaitable<FindResult> Mailbox::Find(Query query, Clock::time_point deadline) {
  // Only resource exhaustion throws in there; the poller must live on.
  co_return co_await async::SpawnAndWait(session_->strand(), "imap find in " + session_->address(),
                                         MailboxSession::Find(session_, std::move(query), deadline), "imap");
}

}  // namespace metrics::imap
