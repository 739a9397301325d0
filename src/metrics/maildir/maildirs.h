#pragma once
// The Maildirs that probes look into, each kept apart from the others: its
// own lane on the blocking pool (so a huge or hostile file in one Maildir
// delays only the checks of that Maildir, never another's or the mail
// monitor's), its own shared check (shared_check.h), and the pollers that
// wait for their next check there, which a new file in its "new" directory
// wakes at once (so a delivery is measured when it happens, not at the next
// once-a-second check).
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "metrics/maildir/shared_check.h"

namespace async {
class LanePool;
}

namespace metrics::maildir {

// Something waiting for its next check that can be told to look at once.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void Wake() = 0;
};

// One Maildir, known by its cleaned "new" directory, and whether its "cur"
// directory is read too.
class MaildirSite {
 public:
  MaildirSite(std::string newDir, std::function<void(const std::string& newDir)> watch, std::string curDir = {});

  SharedCheck& check() { return check_; }
  const std::string& lane() const { return lane_; }

  // `waiter` is woken by every Wake until it is gone. True when a Wake came
  // at or after `since`: the waiter is to look at once (it is not woken for
  // that, as it is usually not running yet and can simply start with a
  // check, sparing a trip through its strand). A delivery is usually in
  // new/ before its poller exists (the server renames the file before it
  // answers the end of the data), and its notice must not wait for the next
  // scheduled check.
  [[nodiscard]] bool AddWaiter(const std::shared_ptr<Waiter>& waiter, std::chrono::steady_clock::time_point since =
                                                                          std::chrono::steady_clock::time_point::max());
  void Wake();

 private:
  const std::string lane_;
  std::mutex mu_;
  std::vector<std::weak_ptr<Waiter>> waiters_;        // guarded by mu_
  std::chrono::steady_clock::time_point lastWake_{};  // guarded by mu_
  std::function<void(const std::string&)> watch_;
  SharedCheck check_;
};

class Maildirs {
 public:
  // `pool` runs the checks, one lane per Maildir, and must outlive every
  // check. `watch`, when set, is asked (on the Maildir's lane, after every
  // listing, so it must be cheap when nothing changed) to make sure new
  // files in a "new" directory are reported through Wake; without it checks
  // come only on their schedule.
  explicit Maildirs(async::LanePool& pool, std::function<void(const std::string& newDir)> watch = {});
  Maildirs(const Maildirs&) = delete;
  Maildirs& operator=(const Maildirs&) = delete;

  // The site of the Maildir at `maildir` (as configured), made on first use.
  // With `readCur` (a junk folder) its "cur" directory is read as well; that
  // makes a site apart from the one that reads "new" only, with a lane of
  // its own, woken by the same new files.
  std::shared_ptr<MaildirSite> Site(const std::string& maildir, bool readCur = false);

  // Makes the site at once and asks for its "new" directory to be watched,
  // before any probe looks there: a server that delivers before it answers
  // the end of the data moves the message into "new" before the probe's
  // poller exists, and only a known site keeps that notice for it (see
  // MaildirSite::AddWaiter). A directory missing now is watched after the
  // first listing that finds it.
  void Watch(const std::string& maildir, bool readCur = false);

  // A file appeared in the "new" directory `newDir` (cleaned): its waiting
  // pollers look at once. Unknown directories are ignored.
  void Wake(const std::string& newDir);
  // Events may have been lost: every waiting poller looks at once.
  void WakeAll();

  async::LanePool& pool() { return pool_; }

 private:
  async::LanePool& pool_;
  const std::function<void(const std::string&)> watch_;
  std::mutex mu_;
  // By "new" directory, then whether "cur" is read: a directory's sites are neighbours.
  std::map<std::pair<std::string, bool>, std::shared_ptr<MaildirSite>> sites_;  // guarded by mu_
};

// The cleaned "new" directory of the Maildir at `maildir`.
std::string NewDirOf(const std::string& maildir);

}  // namespace metrics::maildir
