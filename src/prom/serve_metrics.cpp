#include "prom/serve_metrics.h"

#include <malloc.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "prom/compression.h"
#include "prom/gather_result.h"
#include "prom/negotiation.h"
#include "prom/protobuf_encoder.h"
#include "prom/text_encoder.h"

namespace prom {

namespace {

// Appends the body of `format` to `out`, or with `pieces` hands it over
// piece by piece through `out`.
void encode(Format format, const GatherResult& result, std::string& out, PieceSink* pieces = nullptr) {
  switch (format) {
    case Format::Text: EncodeText(result, out, pieces); break;
    case Format::ProtoDelimited: EncodeProtoDelimited(result, out, pieces); break;
    case Format::ProtoText: EncodeProtoText(result, out, true, pieces); break;
    case Format::ProtoCompactText: EncodeProtoText(result, out, false, pieces); break;
  }
}

utils::HeaderList successHeaders(std::string contentType, Encoding encoding) {
  utils::HeaderList headers;
  headers.emplace_back("Content-Type", std::move(contentType));
  if (encoding != Encoding::Identity) headers.emplace_back("Content-Encoding", EncodingName(encoding));
  return headers;
}

// The plain error answer, its body shared by every scrape that gets it.
utils::HttpResponse failure(int status, std::string_view message) {
  utils::HttpResponse answer = utils::PlainError(status, message);
  answer.sharedBody = std::make_shared<const std::string>(std::move(answer.body));
  answer.body.clear();
  return answer;
}

utils::HttpResponse gatherFailure(std::string_view problems) {
  return failure(500, "An error has occurred while serving metrics:\n\n" + std::string(problems));
}

// Takes the round's text piece by piece against an earlier body still
// being written: while they match, nothing is written; from the first
// difference on, the buffer `take` gives gets the part that matched (copied
// from the earlier body) and every piece after it.
class AgainstEarlier final : public PieceSink {
 public:
  AgainstEarlier(std::string_view earlier, std::function<std::string*()> take)
      : earlier_(earlier), take_(std::move(take)) {}

  void Take(std::string_view piece) override {
    if (failed_) return;
    if (!out_) {
      if (piece.size() <= earlier_.size() - matched_ && earlier_.compare(matched_, piece.size(), piece) == 0) {
        matched_ += piece.size();
        return;
      }
      if (!diverge()) return;
    }
    out_->append(piece);
  }
  // After the last piece: whether the text is the earlier body's.
  bool Same() const { return !out_ && !failed_ && matched_ == earlier_.size(); }
  // Otherwise: whether the buffer `take` gave holds the whole text (a
  // shorter one, that matched to its end, is copied now).
  bool Written() {
    if (!out_ && !failed_) diverge();
    return out_ != nullptr;
  }

 private:
  bool diverge() {
    out_ = take_();
    failed_ = out_ == nullptr;
    if (out_) out_->assign(earlier_.substr(0, matched_));
    return out_ != nullptr;
  }

  const std::string_view earlier_;
  const std::function<std::string*()> take_;
  size_t matched_ = 0;
  std::string* out_ = nullptr;
  bool failed_ = false;
};

}  // namespace

// Everything the rounds share. Kept alive by scheduled work and by the
// bodies handed out, so either may outlive the exposition: then they find
// `stopped` instead of a freed object.
struct SharedExposition::State : std::enable_shared_from_this<State> {
  State(const Registry& r, Schedule s, utils::MemoryBudget* b, std::optional<std::chrono::steady_clock::duration> idle)
      : registry(r), schedule(std::move(s)), budget(b), idleBodyKept(idle) {}

  struct Waiter {
    NegotiatedFormat format;
    Encoding encoding;
    Done done;
    std::chrono::steady_clock::time_point since;  // when the scrape arrived
  };

  // A buffer of its own, for a round that found the shared one lent. When
  // the last answer lets go of it, it is kept as a spare, still charged.
  struct OwnBody {
    std::shared_ptr<State> state;  // null until it counts among ownBodies
    uint64_t charged = 0;
    std::string text;
    ~OwnBody() {
      if (state) state->release(false, charged, &text);
    }
  };
  struct Spare {
    std::string text;
    uint64_t charged;
  };

  // The last compressed body of an encoding, and the format it holds.
  struct LastCompressed {
    Format format = Format::Text;
    std::shared_ptr<const std::string> body;
  };

  void serve(Waiter waiter);
  void runPending();
  void runRound(std::vector<Waiter> waiters);
  void startNext(std::unique_lock<std::mutex>& lock);
  void bufferWaitOver(uint64_t wait);
  void release(bool shared, uint64_t charged, std::string* text = nullptr);
  void compressedBack(uint64_t charged);
  std::optional<uint64_t> idleCheckDue();
  void scheduleIdleCheck(uint64_t roundsThen);
  void dropIdleBody(uint64_t roundsThen);
  struct Lent {
    std::shared_ptr<std::string> body;  // null: none to be had
    OwnBody* own = nullptr;             // set for a buffer of its own
    uint64_t backSeen = 0;              // without a body: how many had come back by then
  };
  Lent lend(bool roundsFirst);
  bool ownBodyNext();
  void reserveFor(Format format, std::string& out);
  Lent lendShared();
  void settle(const Lent& lent);
  std::shared_ptr<const std::string> compressedBody(Format format, Encoding encoding, Lent& none);

  const Registry& registry;  // touched only while !stopped
  const Schedule schedule;
  utils::MemoryBudget* const budget;  // may be null
  const std::optional<std::chrono::steady_clock::duration> idleBodyKept;

  std::mutex mu;
  std::condition_variable roundEnded;
  bool busy = false;     // a round runs, or the next one is scheduled or waits for room
  bool running = false;  // a round runs (the destructor waits for it)
  bool stopped = false;
  bool waitingForBuffer = false;  // the last round left scrapes waiting for a body
  uint64_t waits = 0;             // numbers the waits, so a late timeout ends no other
  std::vector<Waiter> pending;    // arrived while busy: the next round's

  // The body buffer, reused from round to round; lent while a body in it
  // is being written. Its capacity stays charged to the budget.
  std::string buffer;
  bool lent = false;
  uint64_t bufferCharged = 0;
  size_t lastBodySize = 0;  // what a buffer of its own is expected to need
  size_t ownBodies = 0;     // buffers of their own lent
  // Buffers of their own given back while the load lasts, for the next
  // rounds: a fresh one costs its pages again. They go once nothing is out.
  std::vector<Spare> spares;
  uint64_t bodiesBack = 0;  // bodies given back so far, so a round sees one that came back as it gave up
  uint64_t rounds = 0;      // rounds begun, so an idle check sees one that came meanwhile
  bool idleCheck = false;   // a check for an idle body buffer is scheduled

  // Touched only by the round that runs (or, between rounds, by the idle
  // check): one at a time.
  GatherResult result;
  std::string compressed;            // a compressor's output, copied into the body
  std::string piece;                 // an encoder's output on its way to a compressor
  LastCompressed lastCompressed[2];  // gzip, zstd
  // The last uncompressed body, while a connection still holds it.
  Format lastPlainFormat = Format::Text;
  std::weak_ptr<const std::string> lastPlain;
  bool heapTrimmed = false;  // after the first round
};

namespace {

utils::HttpResponse unavailable() { return failure(503, "503 the metrics are shutting down"); }

utils::HttpResponse overBudget() {
  return failure(503, "503 the metrics are busy: answers to other clients still hold the memory for bodies");
}

// The least a buffer of its own reserves, so small bodies don't count as free.
constexpr size_t kMinOwnBody = 4096;

}  // namespace

void SharedExposition::State::serve(Waiter waiter) {
  std::unique_lock lock(mu);
  if (stopped) {  // only a caller racing the destructor gets here
    lock.unlock();
    waiter.done(unavailable());
    return;
  }
  if (busy) {
    pending.push_back(std::move(waiter));
    return;
  }
  busy = true;
  running = true;
  ++rounds;
  lock.unlock();
  std::vector<Waiter> mine;
  mine.push_back(std::move(waiter));
  runRound(std::move(mine));
}

// With `pending` waiting and no round running: the next round, on another
// thread; after a round that found no body, once one comes back or
// kBudgetRetry has passed. The retry asks the server for room again: a body
// that many clients stopped reading comes back only once each is cut, one
// per asking.
void SharedExposition::State::startNext(std::unique_lock<std::mutex>& lock) {
  if (!waitingForBuffer) {
    lock.unlock();
    schedule({}, [self = shared_from_this()] { self->runPending(); });
    return;
  }
  const uint64_t number = ++waits;
  lock.unlock();
  schedule(kBudgetRetry, [self = shared_from_this(), number] { self->bufferWaitOver(number); });
}

void SharedExposition::State::bufferWaitOver(uint64_t wait) {
  {
    std::lock_guard lock(mu);
    if (!waitingForBuffer || waits != wait) return;
    waitingForBuffer = false;
  }
  runPending();  // tries again for room
}

// A body came back: the shared buffer, or one of its own with its `text`.
void SharedExposition::State::release(bool shared, uint64_t charged, std::string* text) {
  std::vector<Spare> idle;  // freed outside the lock
  bool wake = false;
  std::optional<uint64_t> check;
  {
    std::lock_guard lock(mu);
    if (shared)
      lent = false;
    else
      --ownBodies;
    ++bodiesBack;
    if (text && !stopped && spares.size() < kMaxOwnBodies) {
      spares.push_back({std::move(*text), charged});
      charged = 0;
    }
    if (!busy && !lent && ownBodies == 0) idle.swap(spares);  // the load is over
    wake = waitingForBuffer && !stopped;
    waitingForBuffer = false;
    check = idleCheckDue();
  }
  for (const Spare& spare : idle) charged += spare.charged;
  if (budget && charged > 0) budget->Give(charged);
  // Not here: this is the thread that wrote the body, busy with its connection.
  if (wake) schedule({}, [self = shared_from_this()] { self->runPending(); });
  if (check) scheduleIdleCheck(*check);
}

// A compressed body came back: its charge goes, and a round waiting for a
// body is woken.
void SharedExposition::State::compressedBack(uint64_t charged) {
  bool wake = false;
  {
    std::lock_guard lock(mu);
    ++bodiesBack;
    wake = waitingForBuffer && !stopped;
    waitingForBuffer = false;
  }
  if (budget && charged > 0) budget->Give(charged);
  if (wake) schedule({}, [self = shared_from_this()] { self->runPending(); });
}

// Under `mu`: when the body buffer or the round's scratch holds pages,
// nothing runs or waits and no check is scheduled yet, the rounds begun so
// far; the caller then schedules a check with them.
std::optional<uint64_t> SharedExposition::State::idleCheckDue() {
  if (!idleBodyKept || stopped || busy || lent || idleCheck) return std::nullopt;
  // No round runs (busy is false): its scratch can be looked at.
  const auto allocated = [](const std::string& s) { return s.capacity() > std::string().capacity(); };
  const bool holding = allocated(buffer) || allocated(compressed) || allocated(piece) || lastCompressed[0].body ||
                       lastCompressed[1].body;
  if (!holding) return std::nullopt;
  idleCheck = true;
  return rounds;
}

void SharedExposition::State::scheduleIdleCheck(uint64_t roundsThen) {
  schedule(*idleBodyKept, [self = shared_from_this(), roundsThen] { self->dropIdleBody(roundsThen); });
}

// No round since `roundsThen` and none running: the buffer's pages go, and
// its charge with them. A round that came meanwhile means scrapes go on;
// the check is made again from now.
void SharedExposition::State::dropIdleBody(uint64_t roundsThen) {
  std::string body;  // freed outside the lock
  std::string scratch, pieceScratch;
  LastCompressed last[2];
  uint64_t charged = 0;
  bool dropped = false;
  std::optional<uint64_t> again;
  {
    std::lock_guard lock(mu);
    idleCheck = false;
    if (rounds != roundsThen) {
      again = idleCheckDue();
    } else if (!stopped && !busy && !lent) {
      // No round runs, so the round's own scratch is free to go too, and the
      // last compressed bodies kept for the next rounds.
      body.swap(buffer);
      scratch.swap(compressed);
      pieceScratch.swap(piece);
      std::swap(last, lastCompressed);
      dropped = true;
      charged = std::exchange(bufferCharged, 0);
    }
  }
  if (budget && charged > 0) budget->Give(charged);
  if (again) scheduleIdleCheck(*again);
  for (LastCompressed& l : last) l.body.reset();  // outside the lock: a last holder gives its charge back
  if (!dropped) return;
  // And the free pages inside the heap, which glibc keeps resident: what
  // the load freed (connections, answers, the scratch here, freed first)
  // need not stay until the next one.
  for (std::string* s : {&body, &scratch, &pieceScratch}) std::string().swap(*s);
  malloc_trim(0);
}

void SharedExposition::State::runPending() {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mu);
    waiters.swap(pending);
    if (stopped || waiters.empty()) {
      busy = false;
      return;
    }
    running = true;
    ++rounds;
  }
  runRound(std::move(waiters));
}

// The shared buffer, lent (under `mu`, while it is free).
SharedExposition::State::Lent SharedExposition::State::lendShared() {
  lent = true;
  return {std::shared_ptr<std::string>(&buffer, [self = shared_from_this()](std::string*) { self->release(true, 0); })};
}

// The shared buffer when it is free, else one of its own (a spare, or new if
// the budget has room for it); null otherwise. A round starts only while
// fewer than kMaxOwnBodies are out, then has one for each format and
// compression it serves. The pointer's last holder gives the buffer back.
SharedExposition::State::Lent SharedExposition::State::lend(bool roundsFirst) {
  {
    std::lock_guard lock(mu);
    if (!lent) return lendShared();
  }
  auto own = std::make_shared<OwnBody>();  // before anything is counted: it may throw
  size_t expected = kMinOwnBody;
  Lent none;
  bool spare = false;
  {
    std::lock_guard lock(mu);
    if (!lent) return lendShared();  // came back meanwhile
    none.backSeen = bodiesBack;
    expected = std::max(expected, lastBodySize);
    // Only the round that runs adds to ownBodies: the count holds until it does.
    if (ownBodies < kMaxOwnBodies || !roundsFirst) {
      ++ownBodies;
      own->state = shared_from_this();
      if (!spares.empty()) {
        own->text = std::move(spares.back().text);
        own->charged = spares.back().charged;
        spares.pop_back();
        spare = true;
      }
    }
  }
  if (!own->state) {
    // Not under the lock: the server's hook may give a body back at once.
    if (budget) budget->AskForRoom();
    return none;
  }
  if (!spare && budget && !budget->TryTake(expected)) {
    {
      std::lock_guard lock(mu);
      --ownBodies;
    }
    own->state.reset();
    return none;
  }
  if (!spare) own->charged = budget ? expected : 0;
  // Sized at once: grown by doubling, a body would hold up to twice its size.
  own->text.clear();
  own->text.reserve(expected);
  OwnBody* raw = own.get();
  return {std::shared_ptr<std::string>(std::move(own), &raw->text), raw};
}

// Whether a round's first body would be one of its own, and one is to be
// had (a spare, or room in the budget), as things stand: a look, taking
// nothing.
bool SharedExposition::State::ownBodyNext() {
  size_t expected = kMinOwnBody;
  {
    std::lock_guard lock(mu);
    if (!lent || ownBodies >= kMaxOwnBodies) return false;
    if (!spares.empty() || !budget) return true;
    expected = std::max(expected, lastBodySize);
  }
  const uint64_t used = budget->Used();
  return used == 0 || used + expected <= budget->Limit();
}

// Room for the body of `format` in `out`, at once: grown by doubling, its
// last step holds the old copy and the new one together (4.4 MB for a
// 2.4 MB body), which set the peak of an exporter's first scrape and of
// the first after each idle drop. The largest body so far is the guess;
// before any, the size is counted by encoding once into nothing.
void SharedExposition::State::reserveFor(Format format, std::string& out) {
  size_t size = 0;
  {
    std::lock_guard lock(mu);
    size = lastBodySize;
  }
  if (size == 0) {
    struct Count final : PieceSink {
      size_t bytes = 0;
      void Take(std::string_view p) override { bytes += p.size(); }
    } count;
    // A scratch of its own: this may run inside another encoding's hand-over
    // (AgainstEarlier), whose piece `piece` holds.
    std::string scratch;
    encode(format, result, scratch, &count);
    size = count.bytes;
  }
  out.reserve(size);
}

// Charges what an encoded body holds beyond what was taken for it.
void SharedExposition::State::settle(const Lent& lent) {
  std::string& body = *lent.body;
  {
    std::lock_guard lock(mu);
    lastBodySize = std::max(lastBodySize, body.size());
  }
  if (!budget) return;
  // Only the round that runs touches bufferCharged and a new body's charge.
  uint64_t& charged = lent.own ? lent.own->charged : bufferCharged;
  if (body.capacity() > charged) {
    budget->Take(body.capacity() - charged);
    charged = body.capacity();
  } else if (lent.own) {
    budget->Give(charged - body.capacity());
    charged = body.capacity();
  }
}

// The compressed body of `format` for this round's gather: the last one of
// `encoding` when it decompresses to exactly the text encoded now (checked
// byte for byte, piece by piece, as the text is encoded: no buffer holds it,
// and the compressor is spared, the costly part), else a new one, a string
// of its own and exactly its size, charged to the budget while held. Null
// when the budget has no room (`none` then says how many bodies had come
// back).
std::shared_ptr<const std::string> SharedExposition::State::compressedBody(Format format, Encoding encoding,
                                                                           Lent& none) {
  LastCompressed& last = lastCompressed[encoding == Encoding::Gzip ? 0 : 1];
  piece.clear();
  if (last.body && last.format == format) {
    DecompressesTo same(encoding, *last.body);
    encode(format, result, piece, &same);
    if (same.Matches()) return last.body;
  }
  {
    BodyCompressor compressor(encoding, compressed);
    encode(format, result, piece, &compressor);
    compressor.Finish();
  }
  const uint64_t charged = compressed.size();
  if (budget && !budget->TryTake(charged)) {
    std::lock_guard lock(mu);
    none.backSeen = bodiesBack;
    return nullptr;
  }
  std::weak_ptr<State> weak = weak_from_this();
  utils::MemoryBudget* const budgetThen = budget;
  auto body = std::shared_ptr<const std::string>(new std::string(compressed),
                                                 [weak, budgetThen, charged](const std::string* text) {
                                                   delete text;
                                                   if (!budgetThen) return;
                                                   if (auto self = weak.lock())
                                                     self->compressedBack(charged);
                                                   else
                                                     budgetThen->Give(charged);
                                                 });
  last = {format, body};
  return body;
}

// Gathers once for `waiters` (all arrived before this gather began), then
// encodes once per format and compression among them. Scrapes for which no
// body could be had wait for the next round, or get a 503 once they have
// waited kBudgetWait. Ends by starting the next round if scrapes arrived
// meanwhile; the thread that ran this one goes back to its own work (its
// connection's answer) instead of serving round after round.
void SharedExposition::State::runRound(std::vector<Waiter> waiters) {
  std::vector<std::optional<utils::HttpResponse>> answers(waiters.size());
  std::vector<bool> again(waiters.size(), false);  // to wait for the next round
  const auto now = std::chrono::steady_clock::now();
  std::optional<uint64_t> backSeen;  // bodies back when the first scrape found none
  // No body to be had for scrape j: it waits for the next round, or has
  // waited long enough.
  const auto noRoomFor = [&](size_t j, const Lent& none) {
    if (!backSeen) backSeen = none.backSeen;
    if (now - waiters[j].since >= kBudgetWait)
      answers[j] = overBudget();
    else
      again[j] = true;
  };
  const auto plain = [&](size_t j) { return waiters[j].encoding == Encoding::Identity; };
  try {
    // A body first: without room, no gather is spent on scrapes that wait.
    // Compressed bodies are strings of their own, exactly their size, so
    // only uncompressed ones need it. And not when the body would be one of
    // its own while the last one is still being written: this round's text
    // may well be the same, and that body then serves again (under a steady
    // load, values seldom change between rounds), so a body of its own is
    // taken only at the first byte that differs.
    Lent first;
    bool anyPlain = false, lastPlainAsked = false;
    for (size_t j = 0; j < waiters.size(); ++j) {
      anyPlain = anyPlain || plain(j);
      lastPlainAsked = lastPlainAsked || (plain(j) && waiters[j].format.format == lastPlainFormat);
    }
    std::shared_ptr<const std::string> earlier = lastPlainAsked ? lastPlain.lock() : nullptr;
    if (earlier && !ownBodyNext()) earlier.reset();
    if (anyPlain && !earlier) first = lend(true);
    bool roundLent = first.body != nullptr;  // the round's first body is taken
    // A body for the next uncompressed format, cleared: the round's first,
    // counted against kMaxOwnBodies, or a further one.
    const auto lendPlain = [&](Lent& lent, Format format) -> std::string* {
      lent = first.body ? std::exchange(first, Lent{}) : lend(!roundLent);
      if (!lent.body) return nullptr;
      roundLent = true;
      lent.body->clear();
      reserveFor(format, *lent.body);
      return lent.body.get();
    };
    bool toServe = false;
    for (size_t j = 0; j < waiters.size(); ++j) {
      if (plain(j) && !first.body && !earlier)
        noRoomFor(j, first);
      else
        toServe = true;
    }
    if (!toServe) {
      // every scrape waits
    } else if (registry.Gather(result); !result.Errors().empty()) {
      const utils::HttpResponse failed = gatherFailure(result.ErrorText());
      for (size_t j = 0; j < answers.size(); ++j)
        if (!again[j]) answers[j] = failed;
    } else {
      for (size_t i = 0; i < waiters.size(); ++i) {
        if (answers[i] || again[i]) continue;
        const Format format = waiters[i].format.format;
        const Encoding encoding = waiters[i].encoding;
        Lent lent;
        std::shared_ptr<const std::string> body;
        if (encoding != Encoding::Identity) {
          body = compressedBody(format, encoding, lent);
        } else if (earlier && format == lastPlainFormat) {
          AgainstEarlier against(*earlier, [&] { return lendPlain(lent, format); });
          piece.clear();
          encode(format, result, piece, &against);
          if (against.Same()) {
            body = earlier;
          } else if (against.Written()) {
            settle(lent);
            body = lent.body;
          }
        } else if (std::string* out = lendPlain(lent, format)) {
          encode(format, result, *out);
          settle(lent);
          body = lent.body;
        }
        if (encoding == Encoding::Identity && lent.body) {
          lastPlainFormat = format;
          lastPlain = lent.body;
        }
        for (size_t j = i; j < waiters.size(); ++j) {
          if (waiters[j].format.format != format || waiters[j].encoding != encoding) continue;
          if (!body) {
            noRoomFor(j, lent);
            continue;
          }
          utils::HttpResponse& answer = answers[j].emplace();
          answer.headers = successHeaders(waiters[j].format.contentType, encoding);
          answer.sharedBody = body;
        }
      }
    }
  } catch (const std::exception& e) {
    // Out of memory, a compressor that failed: this round's scrapes get the
    // reason, the next round tries again.
    const utils::HttpResponse failed = gatherFailure(e.what());
    for (size_t i = 0; i < answers.size(); ++i)
      if (!answers[i]) answers[i] = failed, again[i] = false;
  }

  std::vector<Waiter> answered;
  std::vector<utils::HttpResponse> replies;
  {
    std::unique_lock lock(mu);
    running = false;
    roundEnded.notify_all();
    std::vector<Waiter> waitMore;
    for (size_t i = 0; i < waiters.size(); ++i) {
      if (again[i]) {
        waitMore.push_back(std::move(waiters[i]));
      } else {
        answered.push_back(std::move(waiters[i]));
        replies.push_back(std::move(*answers[i]));
      }
    }
    if (!waitMore.empty()) {
      // They arrived first: they stay first.
      waitMore.insert(waitMore.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
      pending.swap(waitMore);
      // A body that came back after this round found none wakes nobody: no wait then.
      waitingForBuffer = bodiesBack == backSeen;
    }
    std::optional<uint64_t> check;
    if (!stopped && !pending.empty()) {
      startNext(lock);
    } else {
      busy = false;
      check = idleCheckDue();
      lock.unlock();
    }
    if (check) scheduleIdleCheck(*check);
  }
  for (size_t i = 0; i < answered.size(); ++i) answered[i].done(std::move(replies[i]));
  // The first gather starts what its collectors start (the probers, each
  // with its frames and timers) and sizes every buffer, and what was freed
  // meanwhile leaves holes in the heap that stay resident: 2.3 MiB at
  // 1,000 servers. Their pages go back at once, not at the first idle
  // check, which a steady load never reaches. Only the round that runs
  // touches the flag.
  if (idleBodyKept && !std::exchange(heapTrimmed, true)) malloc_trim(0);
}

SharedExposition::SharedExposition(const Registry& registry, Schedule schedule, utils::MemoryBudget* budget,
                                   std::optional<std::chrono::steady_clock::duration> idleBodyKept)
    : state_(std::make_shared<State>(registry, std::move(schedule), budget, idleBodyKept)) {}

SharedExposition::~SharedExposition() {
  std::vector<State::Waiter> left;
  {
    std::unique_lock lock(state_->mu);
    state_->stopped = true;
    state_->waitingForBuffer = false;
    state_->roundEnded.wait(lock, [this] { return !state_->running; });
    left.swap(state_->pending);
    // No round runs or will: the last body's control block, which may hold
    // the state through the shared buffer's deleter, is let go.
    state_->lastPlain.reset();
  }
  for (State::Waiter& w : left) w.done(unavailable());
}

void SharedExposition::Serve(std::string_view accept, std::string_view acceptEncoding, Done done) {
  state_->serve(
      {NegotiateFormat(accept), NegotiateEncoding(acceptEncoding), std::move(done), std::chrono::steady_clock::now()});
}

utils::HttpResponse ServeMetrics(const Registry& registry, std::string_view accept, std::string_view acceptEncoding) {
  // Alone, the scrape runs its gather at once, on this thread; nothing is
  // ever scheduled, but whatever were would run here too.
  SharedExposition exposition(registry,
                              [](std::chrono::steady_clock::duration, std::function<void()> work) { work(); });
  utils::HttpResponse answer;
  exposition.Serve(accept, acceptEncoding, [&answer](utils::HttpResponse done) { answer = std::move(done); });
  answer.body.assign(answer.Body());
  answer.sharedBody.reset();
  return answer;
}

}  // namespace prom
