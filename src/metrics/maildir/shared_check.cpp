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

std::optional<Found> SharedCheck::Serve(CheckTicket& ticket) {
  if (!ticket.served) {
    std::vector<std::shared_ptr<CheckTicket>> tickets;
    {
      std::lock_guard lock(mu_);
      tickets.swap(waiting_);
    }
    pass(tickets);
  }
  return ticket.found;
}

SharedCheck::Stats SharedCheck::stats() const {
  return {passes_.load(), filesRead_.load(), bytesRead_.load(), arrivalReads_.load()};
}

void SharedCheck::pass(const std::vector<std::shared_ptr<CheckTicket>>& tickets) {
  ++passes_;
  std::vector<std::string> files = ListEntries(newDir_);
  if (!curDir_.empty()) {
    std::vector<std::string> cur = ListEntries(curDir_);
    files.insert(files.end(), std::make_move_iterator(cur.begin()), std::make_move_iterator(cur.end()));
  }
  if (afterListing_) afterListing_();
  for (const auto& t : tickets) logger::PrintLine(checkLine(t->request.maildir, t->request.token, files));
  cache_.Retain(files);

  std::vector<CheckTicket*> open;  // not found yet, in the order they came
  for (const auto& t : tickets) open.push_back(t.get());
  std::vector<CheckTicket*> readers, finders;
  std::vector<std::string_view> tokens;
  for (const std::string& file : files) {
    if (open.empty()) break;
    // Who must read this file: every open request unless the file can't
    // hold its token. A file that can't be looked at is read (and fails)
    // as a check of its own would.
    const std::optional<FileStamp> stamp = StampOf(file);
    readers.clear();
    tokens.clear();
    for (CheckTicket* t : open) {
      if (stamp && cache_.CannotHold(file, *stamp, t->request.tokenTime)) continue;
      readers.push_back(t);
      tokens.push_back(t->request.token);
    }
    if (readers.empty()) continue;

    const FileScan scan = ScanForTokens(file, tokens, buffer_);
    const Clock::time_point detected = Clock::now();
    if (scan.opened) ++filesRead_;
    bytesRead_ += scan.bytesRead;
    if (scan.readInFull && scan.before && scan.after)
      cache_.Remember(file, *scan.before, *scan.after, scan.began, detected);
    else
      cache_.Forget(file);

    finders.clear();
    bool remove = false;
    for (size_t i = 0; i < readers.size(); ++i) {
      if (!scan.found[i]) continue;
      readers[i]->found = Found{.at = detected, .arrival = std::nullopt};
      finders.push_back(readers[i]);
      remove = remove || !readers[i]->request.disableDeletion;
    }
    if (finders.empty()) continue;
    std::erase_if(open, [](CheckTicket* t) { return t->found.has_value(); });
    readArrivals(file, finders);
    // Another poller may have removed it first; the detection stands either way.
    if (remove) {
      ::unlink(file.c_str());
      cache_.Forget(file);
    }
  }
  for (const auto& t : tickets) t->served = true;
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
