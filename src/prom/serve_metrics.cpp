#include "prom/serve_metrics.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "prom/compression.h"
#include "prom/gather_result.h"
#include "prom/negotiation.h"
#include "prom/protobuf_encoder.h"
#include "prom/text_encoder.h"

namespace prom {

namespace {

void encode(Format format, const GatherResult& result, std::string& out) {
  switch (format) {
    case Format::Text: EncodeText(result, out); break;
    case Format::ProtoDelimited: EncodeProtoDelimited(result, out); break;
    case Format::ProtoText: EncodeProtoText(result, out, true); break;
    case Format::ProtoCompactText: EncodeProtoText(result, out, false); break;
  }
}

// The body of `format` under `encoding` over `out`. A compressed body is
// encoded in `out` first and compressed by way of `compressed`, so the
// uncompressed form needs no buffer of its own.
void encodeBody(Format format, Encoding encoding, const GatherResult& result, std::string& compressed,
                std::string& out) {
  out.clear();
  encode(format, result, out);
  if (encoding == Encoding::Identity) return;
  if (encoding == Encoding::Gzip)
    GzipCompress(out, compressed);
  else
    ZstdCompress(out, compressed);
  out.assign(compressed);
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

}  // namespace

// Everything the rounds share. Kept alive by scheduled work and by the
// bodies handed out, so either may outlive the exposition: then they find
// `stopped` instead of a freed object.
struct SharedExposition::State : std::enable_shared_from_this<State> {
  State(const Registry& r, Schedule s) : registry(r), schedule(std::move(s)) {}

  struct Waiter {
    NegotiatedFormat format;
    Encoding encoding;
    Done done;
  };

  void serve(Waiter waiter);
  void runPending();
  void runRound(std::vector<Waiter> waiters);
  void startNext(std::unique_lock<std::mutex>& lock);
  void bufferWaitOver(uint64_t wait);
  void release();
  std::shared_ptr<std::string> lend();

  const Registry& registry;  // touched only while !stopped
  const Schedule schedule;

  std::mutex mu;
  std::condition_variable roundEnded;
  bool busy = false;     // a round runs, or the next one is scheduled or waits for the buffer
  bool running = false;  // a round runs (the destructor waits for it)
  bool stopped = false;
  bool waitingForBuffer = false;
  uint64_t waits = 0;           // numbers the waits, so a late timeout ends no other
  std::vector<Waiter> pending;  // arrived while busy: the next round's

  // The body buffer, reused from round to round; lent while a body in it
  // is being written.
  std::string buffer;
  bool lent = false;

  // Touched only by the round that runs: one at a time.
  GatherResult result;
  std::string compressed;
};

namespace {

utils::HttpResponse unavailable() { return failure(503, "503 the metrics are shutting down"); }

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
  if (lent) {
    pending.push_back(std::move(waiter));
    startNext(lock);
    return;
  }
  running = true;
  lock.unlock();
  std::vector<Waiter> mine;
  mine.push_back(std::move(waiter));
  runRound(std::move(mine));
}

// With `pending` waiting and no round running: the next round, on another
// thread, once the buffer is back or the wait for it is over.
void SharedExposition::State::startNext(std::unique_lock<std::mutex>& lock) {
  if (!lent) {
    lock.unlock();
    schedule({}, [self = shared_from_this()] { self->runPending(); });
    return;
  }
  waitingForBuffer = true;
  const uint64_t wait = ++waits;
  lock.unlock();
  schedule(kBufferWait, [self = shared_from_this(), wait] { self->bufferWaitOver(wait); });
}

void SharedExposition::State::bufferWaitOver(uint64_t wait) {
  {
    std::lock_guard lock(mu);
    if (!waitingForBuffer || waits != wait) return;
    waitingForBuffer = false;
  }
  runPending();  // with a buffer of its own if it did not come back
}

void SharedExposition::State::release() {
  {
    std::lock_guard lock(mu);
    lent = false;
    if (!waitingForBuffer || stopped) return;
    waitingForBuffer = false;
  }
  // Not here: this is the thread that wrote the body, busy with its connection.
  schedule({}, [self = shared_from_this()] { self->runPending(); });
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
  }
  runRound(std::move(waiters));
}

// The buffer, or one of its own when it is lent. The pointer's last holder
// gives the buffer back.
std::shared_ptr<std::string> SharedExposition::State::lend() {
  {
    std::lock_guard lock(mu);
    if (!lent) {
      lent = true;
      return std::shared_ptr<std::string>(&buffer, [self = shared_from_this()](std::string*) { self->release(); });
    }
  }
  return std::make_shared<std::string>();
}

// Gathers once for `waiters` (all arrived before this gather began), then
// encodes once per format and compression among them. Ends by starting
// the next round if scrapes arrived meanwhile; the thread that ran this one
// goes back to its own work (its connection's answer) instead of serving
// round after round.
void SharedExposition::State::runRound(std::vector<Waiter> waiters) {
  std::vector<std::optional<utils::HttpResponse>> answers(waiters.size());
  try {
    registry.Gather(result);
    if (!result.Errors().empty()) {
      const utils::HttpResponse failed = gatherFailure(result.ErrorText());
      for (auto& a : answers) a = failed;
    } else {
      for (size_t i = 0; i < waiters.size(); ++i) {
        if (answers[i]) continue;
        const Format format = waiters[i].format.format;
        const Encoding encoding = waiters[i].encoding;
        std::shared_ptr<std::string> body = lend();
        encodeBody(format, encoding, result, compressed, *body);
        for (size_t j = i; j < waiters.size(); ++j) {
          if (waiters[j].format.format != format || waiters[j].encoding != encoding) continue;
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
    for (auto& a : answers)
      if (!a) a = failed;
  }

  {
    std::unique_lock lock(mu);
    running = false;
    roundEnded.notify_all();
    if (!stopped && !pending.empty())
      startNext(lock);
    else
      busy = false;
  }
  for (size_t i = 0; i < waiters.size(); ++i) waiters[i].done(std::move(*answers[i]));
}

SharedExposition::SharedExposition(const Registry& registry, Schedule schedule)
    : state_(std::make_shared<State>(registry, std::move(schedule))) {}

SharedExposition::~SharedExposition() {
  std::vector<State::Waiter> left;
  {
    std::unique_lock lock(state_->mu);
    state_->stopped = true;
    state_->waitingForBuffer = false;
    state_->roundEnded.wait(lock, [this] { return !state_->running; });
    left.swap(state_->pending);
  }
  for (State::Waiter& w : left) w.done(unavailable());
}

void SharedExposition::Serve(std::string_view accept, std::string_view acceptEncoding, Done done) {
  state_->serve({NegotiateFormat(accept), NegotiateEncoding(acceptEncoding), std::move(done)});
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
