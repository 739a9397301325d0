/*
 * Maps each "new" directory to its sites and passes a directory notice on to whoever waits there.
 * Maildirs::Wake looks up the sites, and each site then wakes its live waiters. Both levels copy
 * shared pointers under their own mutex and call out only after releasing it, so a wake never
 * holds both locks.
 */
#include "metrics/maildir/maildirs.h"

#include "utils/path.h"

namespace metrics::maildir {

std::string NewDirOf(const std::string& maildir) { return utils::JoinPath(maildir, "new"); }

MaildirSite::MaildirSite(std::string newDir, std::function<void(const std::string& newDir)> watch, std::string curDir)
    : lane_("maildir " + newDir + (curDir.empty() ? "" : " and " + curDir)),
      watch_(std::move(watch)),
      check_(
          std::move(newDir),
          [this] {
            // A Maildir is often made on its first delivery, and its "new"
            // directory can be removed and made anew, which ends its watch:
            // after every listing, make sure it is watched.
            if (watch_) watch_(check_.newDir());
          },
          std::move(curDir)) {}

// Listing the waiter and reading lastWake_ share one lock, so a concurrent Wake either finds the
// waiter listed or has already set lastWake_. A wake at 10.2 s with `since` at 10.0 s gives true.
bool MaildirSite::AddWaiter(const std::shared_ptr<Waiter>& waiter, std::chrono::steady_clock::time_point since) {
  std::lock_guard lock(mu_);
  // Waiters are held weakly and never deregister; dropping the dead ones here keeps the list from
  // growing with each probe.
  std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
  waiters_.push_back(waiter);
  return lastWake_ >= since;
}

void MaildirSite::Wake() {
  std::vector<std::shared_ptr<Waiter>> awake;
  {
    std::lock_guard lock(mu_);
    lastWake_ = std::chrono::steady_clock::now();
    for (const auto& w : waiters_)
      if (auto live = w.lock()) awake.push_back(std::move(live));
  }
  // With mu_ released, a waiter may call AddWaiter from its Wake without deadlock.
  for (const auto& w : awake) w->Wake();
}

Maildirs::Maildirs(async::LanePool& pool, std::function<void(const std::string& newDir)> watch)
    : pool_(pool), watch_(std::move(watch)) {}

std::shared_ptr<MaildirSite> Maildirs::Site(const std::string& maildir, bool readCur) {
  std::string newDir = NewDirOf(maildir);
  std::lock_guard lock(mu_);
  std::shared_ptr<MaildirSite>& site = sites_[{newDir, readCur}];
  if (!site) site = std::make_shared<MaildirSite>(newDir, watch_, readCur ? utils::JoinPath(maildir, "cur") : "");
  return site;
}

void Maildirs::Watch(const std::string& maildir, bool readCur) {
  // The site must exist before the watch starts, or a notice arriving in between would find
  // nothing to wake.
  const std::shared_ptr<MaildirSite> site = Site(maildir, readCur);
  if (watch_) watch_(site->check().newDir());
}

void Maildirs::Wake(const std::string& newDir) {
  std::vector<std::shared_ptr<MaildirSite>> sites;
  {
    std::lock_guard lock(mu_);
    // false sorts before true, so starting at {newDir, false} reaches both possible sites of the
    // directory.
    for (auto it = sites_.lower_bound({newDir, false}); it != sites_.end() && it->first.first == newDir; ++it)
      sites.push_back(it->second);
  }
  for (const auto& site : sites) site->Wake();
}

void Maildirs::WakeAll() {
  std::vector<std::shared_ptr<MaildirSite>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [dir, site] : sites_) all.push_back(site);
  }
  for (const auto& site : all) site->Wake();
}

}  // namespace metrics::maildir
