#pragma once
// The exposition: gather, negotiate the format and the compression, encode,
// compress, for many concurrent scrapes. Answers are utils::HttpResponse,
// the type the HTTP server writes; no HTTP library here.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "prom/registry.h"
#include "utils/http_response.h"
#include "utils/memory_budget.h"

namespace prom {

// The exposition for many concurrent scrapes. A scrape that arrives while
// no gather is under way starts one at once, on its own thread; scrapes
// that arrive while one is under way wait for the next, which starts as
// soon as the current one ends and serves them all. So every scrape sees
// values gathered after it arrived, and a burst of scrapes costs one
// gather, one encoding per format and compression asked for, and one copy
// of each body however many connections are writing it.
//
// A compressed body is encoded in pieces fed to the compressor as they come
// (no buffer holds its text) and made a string of its own, exactly its
// size, charged to the memory budget while held. The last one of each
// compression is kept: when the next round's text, checked piece by piece
// against what that body decompresses to, is the same byte for byte, it is
// served again instead of compressing anew (values that did not change
// between scrapes). Kept bodies go with the idle body buffer (below).
//
// An uncompressed body is checked the same way against the last one while
// a connection still writes that one, before a buffer of its own is taken:
// the same text byte for byte serves that body again; at the first byte
// that differs, a buffer of its own gets what matched and the rest.
//
// Uncompressed bodies are encoded into one buffer, reused, while it is free. While a
// body in it is still being written (a client reads slowly), the next round
// takes a buffer of its own at once, charged to the memory budget for as
// long as it is held; written, it is kept for the rounds after it until no
// body is out. A round starts only while fewer than kMaxOwnBodies of those
// are out, since slow clients would otherwise keep one per round alive (it
// then takes one for each format and compression it serves). When they are
// out, or the budget has no room, the round's scrapes wait for a body to
// come back, whose return starts their round again. They also retry every
// kBudgetRetry, each time through the budget's shortage hook, where the
// server cuts a client that stopped reading (one each time), and for room
// the budget's other holders give back without a word. A scrape that waited
// kBudgetWait gets a 503. So memory for bodies stays within the budget and the cap however many
// clients read slowly, and no scrape waits while a body is to be had.
//
// Thread-safety: Serve may be called from any thread, concurrently. The
// destructor waits for a gather under way; scrapes still waiting then get
// a 503. Bodies handed out may outlive the exposition.
class SharedExposition {
 public:
  // Takes the answer; its body is shared (sharedBody, never null).
  using Done = utils::Reply;
  // Runs `work` on some other thread after `delay` (the io_context, in the
  // server): the next gather.
  using Schedule = std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> work)>;

  static constexpr std::chrono::milliseconds kBudgetRetry{100};
  static constexpr std::chrono::milliseconds kBudgetWait{2000};
  // One: measured against two, the peak under load is a body lower and the
  // throughput no worse.
  static constexpr size_t kMaxOwnBodies = 1;
  // How long the server keeps the body buffer once no scrape comes: between
  // Prometheus's scrapes a large instance would otherwise hold a whole body
  // (megabytes at thousands of servers) for nothing. Under scrape load
  // rounds follow each other well within it, so the buffer is kept and its
  // pages are not faulted in again each round.
  static constexpr std::chrono::seconds kIdleBodyKept{2};

  // Without a budget (nullptr) bodies of their own are never refused. With
  // `idleBodyKept`, the body buffer's pages go back to the system once no
  // round has begun for that long; without, it is kept for good.
  SharedExposition(const Registry& registry, Schedule schedule, utils::MemoryBudget* budget = nullptr,
                   std::optional<std::chrono::steady_clock::duration> idleBodyKept = std::nullopt);
  ~SharedExposition();
  SharedExposition(const SharedExposition&) = delete;
  SharedExposition& operator=(const SharedExposition&) = delete;

  // Calls `done` exactly once with the answer: before returning when this
  // scrape starts the gather itself, otherwise later, from the thread that
  // ran the gather it joined.
  void Serve(std::string_view accept, std::string_view acceptEncoding, Done done);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One scrape alone, through an exposition of its own, with the body copied
// into the answer's own `body`: for tests and benchmarks. `accept` and
// `acceptEncoding` are the request's header values (empty when absent).
utils::HttpResponse ServeMetrics(const Registry& registry, std::string_view accept, std::string_view acceptEncoding);

}  // namespace prom
