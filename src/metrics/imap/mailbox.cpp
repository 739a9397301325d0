#include "metrics/imap/mailbox.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "async/spawn.h"
#include "metrics/imap/limits.h"
#include "metrics/imap/wakeup.h"

namespace metrics::imap {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
using utils::Error;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr const char* kStopped = "imap: the mailbox session was stopped";

using FindResult = utils::Result<std::optional<Found>>;

}  // namespace

// One Find waiting for its token. Lives on the session's strand.
struct PendingFind {
  PendingFind(const asio::any_io_executor& strand, Query q, Clock::time_point deadline)
      : query(std::move(q)), timer(strand, deadline) {}

  bool Wants(const std::string& folder, const std::string& watched) const {
    return folder == watched ||
           std::find(query.junkFolders.begin(), query.junkFolders.end(), folder) != query.junkFolders.end();
  }

  // When each folder was last searched for it (the search command sent).
  Clock::time_point SearchedIn(const std::string& folder) const {
    const auto it = searched.find(folder);
    return it == searched.end() ? Clock::time_point::min() : it->second;
  }

  Query query;
  std::map<std::string, Clock::time_point> searched;
  asio::steady_timer timer;  // expires at the deadline; cancelled once done
  bool done = false;
  bool abandoned = false;  // its Find has returned: nobody would hear of a find
  FindResult result = std::optional<Found>();
};

// Everything of a Mailbox, on its strand. The run task and each Find hold it.
class MailboxSession {
 public:
  MailboxSession(asio::any_io_executor strand, Settings settings, MailboxOptions options)
      : strand_(std::move(strand)),
        settings_(std::move(settings)),
        options_(std::move(options)),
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
    wakeup_.Ring();
  }

 private:
  awaitable<FindResult> find(Query query, Clock::time_point deadline) {
    if (stopped_) co_return Error(kStopped);
    auto pending = std::make_shared<PendingFind>(strand_, std::move(query), deadline);
    for (const std::string& folder : pending->query.junkFolders)
      if (folder != settings_.folder && std::find(junkNamed_.begin(), junkNamed_.end(), folder) == junkNamed_.end())
        junkNamed_.push_back(folder);
    pending_.push_back(pending);
    wakeup_.Ring();
    co_await pending->timer.async_wait(kNoThrow);
    if (pending->done) co_return std::move(pending->result);
    // The deadline, or the caller gave up.
    pending->abandoned = true;
    std::erase(pending_, pending);
    if (lastError_) co_return lastError_;
    co_return std::optional<Found>();
  }

  void complete(PendingFind& find, FindResult result) {
    find.done = true;
    find.result = std::move(result);
    find.timer.cancel();
  }

  bool waiting() const {
    return std::any_of(pending_.begin(), pending_.end(), [](const auto& f) { return !f->done && !f->abandoned; });
  }

  void fail(const Error& error) {
    lastError_ = error;
    if (options_.onError && error.Text() != reported_) {
      reported_ = error.Text();
      options_.onError(error);
    }
  }

  void succeeded() {
    lastError_ = Error();
    reported_.clear();
    backoff_ = options_.minBackoff;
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
          fail(err);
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
      if (!find->done) complete(*find, Error(kStopped));
    pending_.clear();
    co_await drop();
  }

  // The junk folders that waiting finds name, besides the watched folder,
  // each once, in the order the finds name them.
  std::vector<std::string> junkFolders() const {
    std::vector<std::string> folders;
    for (const auto& find : pending_)
      if (!find->done && !find->abandoned)
        for (const std::string& folder : find->query.junkFolders)
          if (folder != settings_.folder && std::find(folders.begin(), folders.end(), folder) == folders.end())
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
      wanted = wanted || std::any_of(pending_.begin(), pending_.end(), [&](const auto& f) {
                 return !f->done && !f->abandoned && f->Wants(folder, settings_.folder);
               });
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
        return !f->done && !f->abandoned && f->Wants(folder, settings_.folder) && due(*f, folder, full);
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
          if (!find->done && !find->abandoned) complete(*find, std::optional<Found>(std::move(found)));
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
    const Clock::time_point until = waiting() ? std::min(lastRound_ + options_.pollPeriod, renew) : renew;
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
        if (options_.onIdle) options_.onIdle();
        // News that nobody waits for wakes nothing: a find that comes
        // later searches at once anyway.
        utils::Result<bool> news = co_await client_->WaitIdle(wakeup_, waiting(), junkFolders());
        if (!news) co_return news.error();
        noteNews();
        if (*news && options_.onNews) options_.onNews();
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
  // a find has named on this connection while the session idles on the
  // watched folder, and in the watched folder while a junk folder is
  // selected for a search. The folders stay watched when their finds end, so
  // that a later find knows what came meanwhile. Each set is asked for once
  // per connection: a refusal (a folder the server cannot watch) leaves the
  // junk folders to the poll period and the watched folder to IDLE, as
  // without NOTIFY.
  awaitable<Error> watchJunkFolders() {
    if (!client_->CanNotify()) co_return Error();
    std::vector<std::string> folders = junkNamed_;
    if (folders.empty() || folders == notifyTried_) co_return Error();
    notifyTried_ = folders;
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
};

Mailbox::Mailbox(const asio::any_io_executor& executor, Settings settings, MailboxOptions options) {
  asio::any_io_executor strand = asio::make_strand(executor);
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
