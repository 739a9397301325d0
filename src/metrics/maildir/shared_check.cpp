#include "metrics/maildir/shared_check.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "logger/std_logger.h"
#include "metrics/maildir/header_block.h"
#include "metrics/maildir/listing.h"
#include "metrics/maildir/token_scanner.h"

namespace metrics::maildir {

using Clock = std::chrono::steady_clock;

SharedCheck::SharedCheck(std::string newDir, std::function<void()> afterListing, std::string curDir)
    : newDir_(std::move(newDir)), afterListing_(std::move(afterListing)), curDir_(std::move(curDir)) {}

std::shared_ptr<CheckTicket> SharedCheck::Enqueue(CheckRequest request) {
  auto ticket = std::make_shared<CheckTicket>();
  ticket->request = std::move(request);
  std::lock_guard lock(mu_);
  waiting_.push_back(ticket);
  return ticket;
}

void SharedCheck::Withdraw(const std::shared_ptr<CheckTicket>& ticket) {
  std::lock_guard lock(mu_);
  std::erase(waiting_, ticket);
}

std::optional<Found> SharedCheck::Serve(CheckTicket& ticket) {
  if (!ticket.served) {
    std::vector<std::shared_ptr<CheckTicket>> tickets;
    {
      std::lock_guard lock(mu_);
      tickets.swap(waiting_);
    }
    // Empty when this ticket was withdrawn and nobody else waits.
    if (!tickets.empty()) pass(tickets);
  }
  return ticket.found;
}

SharedCheck::Stats SharedCheck::stats() const {
  return {passes_.load(), filesRead_.load(), bytesRead_.load(), arrivalReads_.load()};
}

namespace {

// When the file at `path` last changed, on the steady clock (its change
// time is on the wall clock, read at `wallNow` = `steadyNow`); the distant
// past when it can't be looked at.
Clock::time_point changedAt(const std::string& path, std::chrono::system_clock::time_point wallNow,
                            Clock::time_point steadyNow) {
  const std::optional<FileStamp> stamp = StampOf(path);
  if (!stamp) return Clock::time_point::min();
  const std::chrono::nanoseconds ago = wallNow.time_since_epoch() - std::chrono::nanoseconds(stamp->ctimeNs);
  return steadyNow - std::chrono::duration_cast<Clock::duration>(ago);
}

}  // namespace

void SharedCheck::pass(const std::vector<std::shared_ptr<CheckTicket>>& tickets) {
  ++passes_;
  std::vector<std::string> files = ListEntries(newDir_);
  const size_t newFiles = files.size();
  std::vector<Clock::time_point> curChanged;  // per file of "cur", after those of "new"
  if (!curDir_.empty()) {
    std::vector<std::string> cur = ListEntries(curDir_);
    const auto wallNow = std::chrono::system_clock::now();
    const Clock::time_point steadyNow = Clock::now();
    curChanged.reserve(cur.size());
    for (const std::string& file : cur) curChanged.push_back(changedAt(file, wallNow, steadyNow));
    files.insert(files.end(), std::make_move_iterator(cur.begin()), std::make_move_iterator(cur.end()));
  }
  if (afterListing_) afterListing_();
  // Whether the request `t` lists (and reads) files[i]: every file of "new",
  // the files of "cur" that changed since its token was drawn.
  auto lists = [&](const CheckTicket& t, size_t i) {
    return i < newFiles || curChanged[i - newFiles] >= t.request.tokenTime - kCurChangeMargin;
  };
  auto log = [&](const CheckTicket& t) {
    if (curDir_.empty()) return logger::PrintLine(checkLine(t.request.maildir, t.request.token, files));
    std::vector<std::string> listed(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(newFiles));
    for (size_t i = newFiles; i < files.size(); ++i)
      if (lists(t, i)) listed.push_back(files[i]);
    logger::PrintLine(checkLine(t.request.maildir, t.request.token, listed, files.size() - listed.size()));
  };
  for (const auto& t : tickets)
    if (!t->request.logOnlyIfFound) log(*t);
  cache_.Retain(files);

  // One pass's buffer, not the Maildir's: a Maildir between checks holds no
  // read buffer, however many Maildirs there are.
  std::vector<char> buffer;
  std::vector<CheckTicket*> open;  // not found yet, in the order they came
  for (const auto& t : tickets) open.push_back(t.get());
  std::vector<CheckTicket*> readers, finders;
  std::vector<std::string_view> tokens;
  for (size_t i = 0; i < files.size(); ++i) {
    if (open.empty()) break;
    const std::string& file = files[i];
    // Who must read this file: every open request that lists it, unless the
    // file can't hold its token. A file that can't be looked at is read (and
    // fails) as a check of its own would.
    if (std::none_of(open.begin(), open.end(), [&](const CheckTicket* t) { return lists(*t, i); })) continue;
    const std::optional<FileStamp> stamp = StampOf(file);
    readers.clear();
    tokens.clear();
    for (CheckTicket* t : open) {
      if (!lists(*t, i) || (stamp && cache_.CannotHold(file, *stamp, t->request.tokenTime))) continue;
      readers.push_back(t);
      tokens.push_back(t->request.token);
    }
    if (readers.empty()) continue;

    const FileScan scan = ScanForTokens(file, tokens, buffer);
    const Clock::time_point detected = Clock::now();
    if (scan.opened) ++filesRead_;
    bytesRead_ += scan.bytesRead;
    if (scan.readInFull && scan.before && scan.after)
      cache_.Remember(file, *scan.before, *scan.after, scan.began, detected);
    else
      cache_.Forget(file);

    finders.clear();
    bool remove = false;
    for (size_t r = 0; r < readers.size(); ++r) {
      if (!scan.found[r]) continue;
      readers[r]->found = Found{.at = detected, .arrival = std::nullopt, .file = file};
      finders.push_back(readers[r]);
      remove = remove || !readers[r]->request.disableDeletion;
    }
    if (finders.empty()) continue;
    for (CheckTicket* t : finders) t->found->removed = remove;
    std::erase_if(open, [](CheckTicket* t) { return t->found.has_value(); });
    readArrivals(file, finders);
    // Another poller may have removed it first; the detection stands either way.
    if (remove) {
      ::unlink(file.c_str());
      cache_.Forget(file);
    }
  }
  for (const auto& t : tickets) {
    if (t->request.logOnlyIfFound && t->found) log(*t);
    t->served = true;
  }
}

// After the detection time (the read is no part of the delivery) and before
// the removal. Finders of the same file that look for the same id (two
// tokens in one message) share one read.
void SharedCheck::readArrivals(const std::string& file, const std::vector<CheckTicket*>& finders) {
  std::vector<std::pair<std::string_view, std::optional<message::ArrivalFacts>>> read;
  for (CheckTicket* t : finders) {
    if (!t->request.readArrivalFacts) continue;
    const std::string_view id = t->request.authservId;
    auto same = std::find_if(read.begin(), read.end(), [&](const auto& r) { return r.first == id; });
    if (same == read.end()) {
      ++arrivalReads_;
      same = read.insert(read.end(), {id, ReadArrivalFacts(file, id)});
    }
    t->found->arrival = same->second;
  }
}

}  // namespace metrics::maildir
