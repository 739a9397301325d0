#pragma once
// One Find waiting for its token in a mailbox session (mailbox.cpp), and
// how it ends. Touched only on the session's strand; not thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "metrics/imap/mailbox.h"
#include "utils/result.h"

namespace metrics::imap {

using FindResult = utils::Result<std::optional<Found>>;

struct PendingFind {
  using Clock = std::chrono::steady_clock;

  PendingFind(const boost::asio::any_io_executor& strand, Query q, Clock::time_point deadline)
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
  boost::asio::steady_timer timer;  // expires at the deadline; cancelled once done
  bool done = false;
  bool abandoned = false;  // its Find has returned: nobody would hear of a find
  FindResult result = std::optional<Found>();
  // On a find that a junk folder's own session runs for a find of the
  // watched folder's session: hears of the message found.
  std::function<void(Found)> onFound;
  // The finds that junk folders' own sessions run for this one; abandoned
  // when it ends.
  std::vector<std::shared_ptr<PendingFind>> delegates;
};

// Ends the find's wait with `result`; a message found is handed on to
// whoever the find was run for.
inline void Complete(PendingFind& find, FindResult result) {
  find.done = true;
  find.result = std::move(result);
  find.timer.cancel();
  if (find.onFound && find.result && *find.result) find.onFound(**find.result);
}

}  // namespace metrics::imap
