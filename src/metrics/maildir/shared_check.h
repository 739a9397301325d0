#pragma once
// The checks of one Maildir, done together. Every poller of a Maildir asks
// for a check once a second; when several ask at about the same time (the
// probes of servers that share a Maildir, the pollers of timed-out probes
// beside the current one) one pass over "new" serves them all: the
// directory is listed once, each poller's "Checking maildir" line is
// written with its own token, and each file is read at most once, looking
// for every waiting token at the same time. Each request still gets what a
// check of its own would give: the first file by name that holds its
// token, with the detection time taken right after reading it, how the
// message arrived when it asked for that (read after the detection time,
// before the removal, from that file only), and that file removed unless
// deletion is disabled.
//
// A file is not read at all for a token that it cannot hold (read_cache.h):
// once a Maildir's files have been read, a check that finds nothing new
// reads no file content, however many files wait there.
//
// Use: Enqueue a request from any thread, then Serve its ticket on the
// Maildir's lane (one at a time, in order). The first Serve to run does the
// pass for every request enqueued by then; later ones find their result
// already there.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/maildir/check.h"
#include "metrics/maildir/read_cache.h"

namespace metrics::maildir {

// How long before its token's draw a file in "cur" may have changed and
// still be listed and read: the file system stamps changes with a clock that
// lags by up to a tick, and the wall clock may be slewed meanwhile.
inline constexpr std::chrono::seconds kCurChangeMargin{1};

struct CheckRequest {
  std::string maildir;  // as configured: the check line shows it so
  std::string token;
  std::chrono::steady_clock::time_point tokenTime;  // when the token was drawn
  bool disableDeletion = false;
  bool readArrivalFacts = false;  // also read how the found message arrived
  std::string authservId{};       // whose Authentication-Results count; empty: none
  // Write the check line only when the token is found (then after the
  // pass): for checks woken by new files, which a busy Maildir makes many
  // times a second.
  bool logOnlyIfFound = false;
};

struct CheckTicket {
  CheckRequest request;
  bool served = false;
  std::optional<Found> found;
};

class SharedCheck {
 public:
  // `newDir` is the Maildir's cleaned "new" directory. `afterListing`, when
  // set, runs on the lane after every listing (to watch the directory once
  // it exists, and again once it is made anew). `curDir`, when not empty,
  // is listed after "new": a junk folder's filter may file a message there
  // as already seen (its name then ends in ":2,S"). Of its files a request
  // lists and reads only those changed since its token was drawn (less
  // kCurChangeMargin); the others, years of spam, cannot be its probe, and
  // its check line gives only their number.
  explicit SharedCheck(std::string newDir, std::function<void()> afterListing = {}, std::string curDir = {});
  SharedCheck(const SharedCheck&) = delete;
  SharedCheck& operator=(const SharedCheck&) = delete;

  // Any thread.
  std::shared_ptr<CheckTicket> Enqueue(CheckRequest request);
  // Any thread: takes back a request whose pass has not begun, for a poller
  // that no longer waits for it. One already taken by a pass stays there.
  void Withdraw(const std::shared_ptr<CheckTicket>& ticket);

  // On the Maildir's lane only: the ticket's result, after a pass that
  // served it (this one or an earlier one).
  std::optional<Found> Serve(CheckTicket& ticket);

  struct Stats {
    uint64_t passes = 0;
    uint64_t filesRead = 0;
    uint64_t bytesRead = 0;
    uint64_t arrivalReads = 0;  // header blocks of found files read for how they arrived
  };
  // Totals since the start: for tests and benchmarks. Any thread.
  Stats stats() const;

  const std::string& newDir() const { return newDir_; }

 private:
  void pass(const std::vector<std::shared_ptr<CheckTicket>>& tickets);
  void readArrivals(const std::string& file, const std::vector<CheckTicket*>& finders);

  const std::string newDir_;
  const std::function<void()> afterListing_;
  const std::string curDir_;
  std::mutex mu_;
  std::vector<std::shared_ptr<CheckTicket>> waiting_;  // guarded by mu_
  ReadCache cache_;                                    // lane only
  std::atomic<uint64_t> passes_{0}, filesRead_{0}, bytesRead_{0}, arrivalReads_{0};
};

}  // namespace metrics::maildir
