/*
 * Runs the IMAP dialogue as coroutines that send one command and read until its tagged reply. Most
 * commands go through exchange, which writes the pieces and leaves the reading to awaitGoAhead and
 * awaitTagged; both pass untagged responses to observe. That is where capabilities, message
 * counts, search hits and folder news enter the shared state, which the public methods clear
 * before a command and read after it. Open must succeed before the other commands make sense, and
 * IDLE spans three calls, BeginIdle, WaitIdle and EndIdle, tied together by idleTag_.
 */
#include "metrics/imap/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "metrics/imap/limits.h"
#include "metrics/imap/status.h"
#include "metrics/net/sasl_plain.h"
#include "metrics/net/secret_mask.h"

namespace metrics::imap {

namespace asio = boost::asio;
using asio::awaitable;
using utils::Error;

namespace {

// "[::1]" becomes "::1"; a host without both brackets is returned unchanged. The size check comes
// first because front() and back() need a non-empty view.
std::string unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// "16 MiB", or bytes when not whole mebibytes.
std::string sizeText(std::size_t bytes) {
  // 16777216 bytes read "16 MiB", while 1500000 stay "1500000 bytes", so a limit is never shown
  // rounded.
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  return fmt::format("{} bytes", bytes);
}

// {4, 7, 9} becomes "4,7,9". No UIDs give an empty string, which is not a valid IMAP set, so
// Delete returns before it gets here.
std::string uidSet(const std::vector<uint32_t>& uids) {
  std::string set;
  for (uint32_t uid : uids) set += (set.empty() ? "" : ",") + std::to_string(uid);
  return set;
}

}  // namespace

std::string ServerAddress(const Settings& settings) {
  const std::string host = unbracketed(settings.host);
  // A colon left in the bare host means an IPv6 address, whose brackets are put back to keep the
  // port apart from it.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, settings.port);
  return fmt::format("{}:{}", host, settings.port);
}

ImapClient::ImapClient(asio::any_io_executor executor, ClientLimits limits)
    : conn_(std::move(executor)), limits_(limits) {}

// Tags run p1, p2 and so on. The counter is not reset between commands, so a reply to an earlier
// command cannot carry the tag of the current one.
std::string ImapClient::nextTag() { return fmt::format("p{}", ++tags_); }

// Some servers quote the offending command in a BAD reply; the password
// must not travel on from there into a log line, in any of its forms.
std::string ImapClient::mask(std::string text) const {
  // Text is masked with the credentials of the current settings_, so Open has to store them before
  // any step that may fail with server text.
  return net::SecretMask(settings_.username, settings_.password).Apply(std::move(text));
}

Error ImapClient::refused(std::string_view step, const Response& reply) const {
  return Error(mask(fmt::format("imap: {} refused: {}", step, Describe(reply))));
}

void ImapClient::beginCommand(std::string_view name) {
  command_ = std::string(name);
  untaggedBytes_ = 0;
}

Error ImapClient::observe(const Response& response) {
  // This comes before the check of the kind because a tagged OK may carry capabilities too. A new
  // announcement replaces the old list as a whole and is not merged into it.
  if (std::optional<Capabilities> caps = Capabilities::FromResponse(response)) caps_ = std::move(*caps);
  if (response.kind != ResponseKind::Untagged) return Error();
  untaggedBytes_ += response.bytes;
  // The sum runs over all untagged responses since beginCommand, so many small ones reach the
  // limit as surely as one large one. Reaching it exactly is still allowed.
  if (untaggedBytes_ > limits_.untaggedBytes)
    return conn_.Fail(Error(fmt::format("imap: the server sent more than {} of untagged responses during {}",
                                        sizeText(limits_.untaggedBytes), command_)));
  if (response.name == "EXISTS" && response.number) {
    // Only a rise is news: after 5, another "5 EXISTS" changes nothing and "6 EXISTS" sets the
    // flag. The flag is not lowered here, so news stays noted until a caller clears it.
    if (*response.number > exists_) newMessages_ = true;
    exists_ = *response.number;
  } else if (response.name == "EXPUNGE" && response.number) {
    // Keeping count of expunges lets a later arrival show: 5 messages, one EXPUNGE, then "5
    // EXISTS" is a rise from 4. The check keeps the unsigned count from wrapping below zero.
    if (exists_ > 0) --exists_;
  } else if (response.name == "SEARCH") {
    // Problems are stored and not returned, so that reading goes on to the tagged reply and the
    // connection stays in step; SearchSubject reports them afterwards. Hits may come in several
    // SEARCH responses and are counted before duplicates are removed: with a limit of 100, 60 and
    // then 41 fail.
    utils::Result<std::vector<uint32_t>> numbers = SearchNumbers(response);
    if (!numbers)
      searchError_ = numbers.error().Text();
    else if (hits_.size() + numbers->size() > limits_.searchHits)
      searchError_ =
          fmt::format("imap: the server reported more than {} messages holding one probe's token", limits_.searchHits);
    else
      hits_.insert(hits_.end(), numbers->begin(), numbers->end());
  } else if (response.name == "STATUS") {
    observeStatus(response);
  } else if (response.name == "BYE") {
    // The text is only kept here. The session's end shows when a later read fails, and awaitTagged
    // and WaitIdle then give this text as the reason.
    bye_ = Describe(response);
  }
  return Error();
}

// A report that cannot be read, or of a folder nobody asked about, changes
// nothing: the folder is still searched each poll period.
void ImapClient::observeStatus(const Response& response) {
  utils::Result<FolderStatus> status = ParseStatus(response);
  // News of the selected folder comes through EXISTS, so a STATUS of it is skipped and does not
  // count as news from elsewhere.
  if (!status || SameFolder(status->folder, selected_)) return;
  // What is recorded below uses the spelling given to Notify, not the one the server sent, because
  // WaitIdle and Select look folders up in newsElsewhere_ by exact match.
  const auto asked = std::find_if(notified_.begin(), notified_.end(),
                                  [&](const std::string& folder) { return SameFolder(folder, status->folder); });
  if (asked == notified_.end()) return;
  // Unasked STATUS comes for expunges too; only a higher UIDNEXT is sure to
  // mean a new message. A first report, or one without UIDNEXT, counts.
  const auto known = uidNext_.find(*asked);
  // With 40 known, a UIDNEXT of 41 is news and 40 is not. This must be worked out before the next
  // line overwrites the known value.
  const bool grown = !status->uidNext || known == uidNext_.end() || *status->uidNext > known->second;
  if (status->uidNext) uidNext_[*asked] = *status->uidNext;
  if (grown) newsElsewhere_.insert(*asked);
}

awaitable<utils::Result<ImapClient::Tagged>> ImapClient::awaitTagged(const std::string& tag, std::string_view name) {
  const std::string what = fmt::format("the reply to {}", name);
  for (;;) {
    utils::Result<Response> reply = co_await conn_.Read(what);
    if (!reply) {
      // A BYE explains the closed connection better than the read error does, so it takes
      // precedence.
      if (!bye_.empty())
        co_return Error(mask(fmt::format("imap: the server ended the session before replying to {}: {}", name, bye_)));
      co_return reply.error();
    }
    switch (reply->kind) {
      case ResponseKind::Untagged:
        if (Error err = observe(*reply)) co_return err;
        continue;
      case ResponseKind::Continuation:
        // The caller has already sent the whole command, so nothing is left to send for a "+", and
        // the two sides no longer agree on where the dialogue stands.
        co_return conn_.Fail(Error(fmt::format("imap: the server asked for more of {}, which was complete", name)));
      case ResponseKind::Tagged:
        if (reply->tag != tag)
          co_return conn_.Fail(
              Error(fmt::format("imap: a reply tagged \"{}\" while waiting for {}", Printable(reply->tag), what)));
        (void)observe(*reply);  // "OK [CAPABILITY ...]"; a tagged reply is never counted
        co_return Tagged{*std::move(reply)};
    }
  }
}

awaitable<utils::Result<std::optional<ImapClient::Tagged>>> ImapClient::awaitGoAhead(const std::string& tag,
                                                                                     std::string_view name) {
  const std::string what = fmt::format("the server's go-ahead for {}", name);
  for (;;) {
    utils::Result<Response> reply = co_await conn_.Read(what);
    if (!reply) co_return reply.error();
    switch (reply->kind) {
      case ResponseKind::Untagged:
        if (Error err = observe(*reply)) co_return err;
        continue;
      case ResponseKind::Continuation: co_return std::optional<Tagged>();
      case ResponseKind::Tagged:
        if (reply->tag != tag)
          co_return conn_.Fail(
              Error(fmt::format("imap: a reply tagged \"{}\" while waiting for {}", Printable(reply->tag), what)));
        (void)observe(*reply);  // a tagged reply is never counted
        co_return std::optional<Tagged>(Tagged{*std::move(reply)});
    }
  }
}

// Sends a command and returns its tagged reply, whether that is OK or a refusal; an Error means
// that no usable reply came. Callers therefore check both the result and ok(). Wire runs before
// the first write, so a command it rejects puts nothing on the wire. Without LITERAL+, a command
// with two literals has three pieces and waits for two go-aheads.
awaitable<utils::Result<ImapClient::Tagged>> ImapClient::exchange(const Command& command) {
  const std::string tag = nextTag();
  beginCommand(command.Name());
  utils::Result<std::vector<std::string>> pieces = command.Wire(tag, caps_.Has("LITERAL+"));
  if (!pieces) co_return pieces.error();
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    if (Error err = co_await conn_.Write((*pieces)[i], command.Name())) co_return err;
    if (i + 1 == pieces->size()) break;
    // A synchronising literal: its bytes may only follow the server's "+".
    utils::Result<std::optional<Tagged>> ahead = co_await awaitGoAhead(tag, "a literal of " + command.Name());
    if (!ahead) co_return ahead.error();
    // The server has ended the command with this reply, so the remaining pieces must not be sent:
    // it would read them as new commands.
    if (*ahead) co_return **std::move(ahead);  // refused before the literal
  }
  co_return co_await awaitTagged(tag, command.Name());
}

// The order is fixed by the protocol: implicit TLS comes before the greeting, STARTTLS after the
// capabilities are known, and the login last, over whatever channel resulted. loggedIn_ is set
// only at the end, so Logout sends no LOGOUT after a failed Open.
awaitable<Error> ImapClient::Open(Settings settings) {
  settings_ = std::move(settings);
  host_ = unbracketed(settings_.host);
  const std::string address = ServerAddress(settings_);
  if (Error err = co_await conn_.Connect(host_, std::to_string(settings_.port), address)) co_return err;
  if (settings_.tls == TlsMode::Implicit)
    if (Error err = co_await conn_.StartTls(host_, net::TlsStart::FromFirstByte)) co_return err;
  if (Error err = co_await greeting()) co_return err;
  // A greeting may already carry the capabilities in its status code, and observe has then stored
  // them, which saves a round trip.
  if (caps_.Empty())
    if (Error err = co_await refreshCapabilities()) co_return err;
  if (settings_.tls == TlsMode::StartTls && !conn_.Encrypted())
    if (Error err = co_await startTls()) co_return err;
  if (!preauth_)
    if (Error err = co_await logIn()) co_return err;
  loggedIn_ = true;
  co_return Error{};
}

awaitable<Error> ImapClient::greeting() {
  utils::Result<Response> hello = co_await conn_.Read("the greeting");
  if (!hello) co_return hello.error();
  if (hello->kind == ResponseKind::Untagged) {
    // No command is running yet; this gives observe a name for its errors and a byte count that
    // starts from zero.
    beginCommand("the greeting");
    if (Error err = observe(*hello)) co_return err;
    if (hello->name == "OK") co_return Error{};
    if (hello->name == "PREAUTH") {
      // The server regards the session as logged in already. Open then skips logIn, and startTls
      // cannot upgrade, since STARTTLS is valid only before authentication.
      preauth_ = true;
      co_return Error{};
    }
    if (hello->name == "BYE")
      co_return conn_.Fail(Error("imap: the server refused the connection: " + Describe(*hello)));
  }
  co_return conn_.Fail(Error("imap: not an IMAP greeting: " + Describe(*hello)));
}

awaitable<Error> ImapClient::refreshCapabilities() {
  // Emptied first, so that nothing from an earlier list survives if the reply brings no new one.
  // observe fills caps_ while exchange waits.
  caps_ = Capabilities();
  utils::Result<Tagged> listed = co_await exchange(Command("CAPABILITY"));
  if (!listed) co_return listed.error();
  if (!listed->ok()) co_return refused("CAPABILITY", listed->reply);
  co_return Error{};
}

// What the server offered before the handshake may have been tampered with,
// so the capabilities are asked for again over the encrypted channel.
awaitable<Error> ImapClient::startTls() {
  const std::string address = ServerAddress(settings_);
  if (!caps_.Has("STARTTLS") || preauth_) {
    // Returning without an error lets Open go on in the clear, which is allowed just for the hosts
    // that ClearTextAllowed accepts. Both refusals below come after this check.
    if (net::ClearTextAllowed(host_)) co_return Error{};
    if (preauth_)
      co_return conn_.Fail(
          Error(fmt::format("imap: {} logged us in before STARTTLS; refusing to go on unencrypted", address)));
    co_return conn_.Fail(
        Error(fmt::format("imap: {} does not offer STARTTLS; refusing to log in unencrypted", address)));
  }
  utils::Result<Tagged> ready = co_await exchange(Command("STARTTLS"));
  if (!ready) co_return ready.error();
  if (!ready->ok()) co_return refused("STARTTLS", ready->reply);
  if (Error err = co_await conn_.StartTls(host_, net::TlsStart::AfterStartTls)) co_return err;
  co_return co_await refreshCapabilities();
}

awaitable<Error> ImapClient::logIn() {
  // Checked again right before the credentials are used, so that the rule does not depend on which
  // path through Open led here.
  if (!conn_.Encrypted() && !net::ClearTextAllowed(host_))
    co_return Error(fmt::format("imap: refusing to send the password unencrypted to {}", ServerAddress(settings_)));
  // Both answers must be taken before caps_ is emptied below; afterwards Has would return false
  // for each. The empty list also means that LOGIN sends any literal in the synchronising form.
  const bool loginDisabled = caps_.Has("LOGINDISABLED");
  const bool initialResponse = caps_.Has("SASL-IR");
  // Servers often announce more once logged in (UIDPLUS, IDLE); what they
  // said before no longer counts.
  caps_ = Capabilities();

  const std::string step = loginDisabled ? "AUTHENTICATE PLAIN" : "LOGIN";
  // A placeholder to give the variable a value; both branches below replace it.
  utils::Result<Tagged> reply = Error("imap: not logged in");
  if (loginDisabled)
    reply = co_await authenticatePlain(initialResponse);
  else
    reply = co_await exchange(Command("LOGIN").String(settings_.username).String(settings_.password));
  if (!reply) co_return Error(mask(reply.error().Text()));
  if (!reply->ok()) co_return refused(step, reply->reply);
  // A server may send its new capabilities during the login, untagged or in the tagged OK, and
  // observe has then stored them. They are asked for only if it did not.
  if (caps_.Empty()) co_return co_await refreshCapabilities();
  co_return Error{};
}

// For servers that refuse LOGIN: the credentials with the command when the
// server takes an initial response (SASL-IR), else after its "+".
awaitable<utils::Result<ImapClient::Tagged>> ImapClient::authenticatePlain(bool initialResponse) {
  const std::string credentials = net::PlainInitialResponse(settings_.username, settings_.password);
  if (initialResponse) co_return co_await exchange(Command("AUTHENTICATE").Atom("PLAIN").Atom(credentials));
  const std::string tag = nextTag();
  beginCommand("AUTHENTICATE PLAIN");
  // Written by hand because exchange pauses only at literals, while here the "+" asks for a bare
  // line of credentials. The descriptions passed along name the step and not its content.
  if (Error err = co_await conn_.Write(tag + " AUTHENTICATE PLAIN\r\n", "AUTHENTICATE")) co_return err;
  utils::Result<std::optional<Tagged>> ahead = co_await awaitGoAhead(tag, "AUTHENTICATE PLAIN");
  if (!ahead) co_return ahead.error();
  if (*ahead) co_return **std::move(ahead);
  if (Error err = co_await conn_.Write(credentials + "\r\n", "AUTHENTICATE PLAIN's credentials")) co_return err;
  co_return co_await awaitTagged(tag, "AUTHENTICATE PLAIN");
}

awaitable<Error> ImapClient::Select(const std::string& folder) {
  // News of the folder left behind would be lost with the EXISTS count.
  if (newMessages_ && !selected_.empty()) newsElsewhere_.insert(selected_);
  // This has to follow the insert above: selecting the same folder again first records its news
  // and then drops it, as the folder is about to be looked at.
  newsElsewhere_.erase(folder);
  // Cleared before the command is sent, so a refusal or a lost connection leaves no folder marked
  // as selected.
  selected_.clear();
  exists_ = 0;
  newMessages_ = false;
  utils::Result<Tagged> reply = co_await exchange(Command("SELECT").String(folder));
  if (!reply) co_return reply.error();
  if (!reply->ok()) co_return refused(fmt::format("SELECT \"{}\"", Printable(folder)), reply->reply);
  selected_ = folder;
  // SELECT itself reports the message count: with exists_ at 0, "12 EXISTS" looks like a rise and
  // sets the flag. Those messages were there already, so the flag is cleared again.
  newMessages_ = false;
  co_return Error{};
}

awaitable<utils::Result<std::vector<uint32_t>>> ImapClient::SearchSubject(std::string_view token) {
  // observe adds to both from any SEARCH response, so leftovers of an earlier search have to go
  // before this one starts.
  hits_.clear();
  searchError_.clear();
  utils::Result<Tagged> reply = co_await exchange(Command("UID SEARCH").Atom("SUBJECT").String(token));
  if (!reply) co_return reply.error();
  if (!reply->ok()) co_return refused("UID SEARCH", reply->reply);
  if (!searchError_.empty()) co_return Error(searchError_);
  std::vector<uint32_t> uids = std::move(hits_);
  // unique removes only neighbouring duplicates, hence the sort: 9, 4, 9 becomes 4, 9. Callers get
  // ascending UIDs, or an empty list when nothing matched.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  co_return uids;
}

awaitable<Error> ImapClient::Delete(const std::vector<uint32_t>& uids) {
  if (uids.empty()) co_return Error{};
  const std::string set = uidSet(uids);
  // The messages must be flagged first, because expunging removes only flagged ones. If the second
  // command fails, they remain in the folder marked as deleted.
  utils::Result<Tagged> flagged =
      co_await exchange(Command("UID STORE").Atom(set).Atom("+FLAGS.SILENT").Atom("(\\Deleted)"));
  if (!flagged) co_return flagged.error();
  if (!flagged->ok()) co_return refused("UID STORE", flagged->reply);
  const Command expunge = caps_.Has("UIDPLUS") ? Command("UID EXPUNGE").Atom(set) : Command("EXPUNGE");
  utils::Result<Tagged> expunged = co_await exchange(expunge);
  if (!expunged) co_return expunged.error();
  if (!expunged->ok()) co_return refused(expunge.Name(), expunged->reply);
  co_return Error{};
}

awaitable<Error> ImapClient::Notify(const std::vector<std::string>& folders) {
  // While this is empty, observeStatus ignores every report. It is filled only after the server's
  // OK, so Notified never names folders that a refused command asked for.
  notified_.clear();
  // Atom copies its text unchanged, so a parenthesis opened in one argument can be closed in a
  // later one, with the quoted folder name between them.
  Command notify("NOTIFY");
  notify.Atom("SET").Atom("(selected (MessageNew MessageExpunge))");
  // One event group per folder: a single mailbox needs no list syntax,
  // which a command's blank-separated arguments could not write.
  for (const std::string& folder : folders)
    notify.Atom("(mailboxes").String(folder).Atom("(MessageNew MessageExpunge))");
  utils::Result<Tagged> reply = co_await exchange(notify);
  if (!reply) co_return reply.error();
  if (!reply->ok()) co_return refused("NOTIFY", reply->reply);
  notified_ = folders;
  co_return Error{};
}

// A non-empty idleTag_ marks an IDLE as running: WaitIdle reads only while it is set, EndIdle
// sends DONE only then, and Logout sends no command.
awaitable<Error> ImapClient::BeginIdle() {
  idleTag_ = nextTag();
  beginCommand("IDLE");
  newMessages_ = false;
  if (Error err = co_await conn_.Write(idleTag_ + " IDLE\r\n", "IDLE")) co_return err;
  utils::Result<std::optional<Tagged>> ahead = co_await awaitGoAhead(idleTag_, "IDLE");
  if (!ahead) co_return ahead.error();
  if (!*ahead) co_return Error{};
  // A tagged reply in place of the "+" means no IDLE is running, so it is reported as a refusal
  // even when it says OK.
  idleTag_.clear();  // ended before it began
  co_return refused("IDLE", (*ahead)->reply);
}

awaitable<utils::Result<bool>> ImapClient::WaitIdle(Wakeup& wakeup, bool wakeOnNews,
                                                    const std::vector<std::string>& alsoFolders) {
  const auto woken = [&] {
    return (wakeOnNews && newMessages_) || std::any_of(alsoFolders.begin(), alsoFolders.end(),
                                                       [&](const auto& f) { return newsElsewhere_.contains(f); });
  };
  // News is checked before the first read, so what was noted earlier returns true at once. The
  // loop also stops when the server ends the IDLE itself.
  while (!woken() && !idleTag_.empty()) {
    utils::Result<std::optional<Response>> next = co_await conn_.ReadUntil(wakeup);
    if (!next) {
      if (!bye_.empty()) co_return Error("imap: the server ended the session while idling: " + bye_);
      co_return next.error();
    }
    if (!*next) co_return false;
    const Response& reply = **next;
    if (reply.kind == ResponseKind::Untagged)
      if (Error err = observe(reply)) co_return err;
    if (reply.kind != ResponseKind::Tagged) continue;  // a stray "+" changes nothing
    if (reply.tag != idleTag_)
      co_return conn_.Fail(Error(fmt::format("imap: a reply tagged \"{}\" while idling", Printable(reply.tag))));
    // The server ended IDLE by itself: nothing to end with DONE.
    idleTag_.clear();
    if (reply.name != "OK") co_return refused("IDLE", reply);
  }
  // If the server ended the IDLE with OK and there is no news, this is false, just as when the
  // wakeup is due.
  co_return woken();
}

awaitable<Error> ImapClient::EndIdle() {
  if (idleTag_.empty()) co_return Error{};
  // The tag is taken out before the write, so even a failed DONE leaves no IDLE marked as running.
  // No beginCommand follows: untagged responses read up to the tagged reply still count towards
  // the IDLE's limit.
  const std::string tag = std::exchange(idleTag_, std::string());
  if (Error err = co_await conn_.Write("DONE\r\n", "DONE")) co_return err;
  utils::Result<Tagged> ended = co_await awaitTagged(tag, "IDLE");
  if (!ended) co_return ended.error();
  if (!ended->ok()) co_return refused("IDLE", ended->reply);
  co_return Error{};
}

// Besides keeping the session in use, this gives the server an occasion to send pending untagged
// responses, which observe notes while exchange waits.
awaitable<Error> ImapClient::Noop() {
  utils::Result<Tagged> reply = co_await exchange(Command("NOOP"));
  if (!reply) co_return reply.error();
  if (!reply->ok()) co_return refused("NOOP", reply->reply);
  co_return Error{};
}

awaitable<void> ImapClient::Logout() {
  // Set before LOGOUT so that its reply and the close share one time limit. During an IDLE no
  // LOGOUT is sent, as the server then expects DONE and nothing else.
  conn_.SetDeadline(Clock::now() + limits::kClose);
  // Over either way: a refused or lost LOGOUT changes nothing. Before the
  // login there is no session to end; some servers are slow to answer
  // anything after a failed one.
  if (loggedIn_ && conn_.Usable() && idleTag_.empty()) (void)co_await exchange(Command("LOGOUT"));
  co_await conn_.Close();
}

}  // namespace metrics::imap
