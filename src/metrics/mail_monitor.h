#pragma once
// The mail monitor: entries created directly in a watched Maildir that carry
// the probe header fields count as deliveries for the server they name, and
// are removed unless deletion is disabled.
//
// Thread-safety: Run is one task on the watcher's executor. It never waits
// for a file: each entry is read on the lane pool, on a lane of its
// Maildir's own (apart from the pollers' lane of that Maildir), so a slow
// or hostile file holds up only the entries of its own Maildir, which are
// read one at a time in the order the notifier reports them.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <string>

#include "metrics/history/probe_history.h"
#include "metrics/metric_set.h"
#include "metrics/retired_names.h"

namespace async {
class LanePool;
}

namespace metrics {

namespace inotify {
class InotifyWatcher;
}

class MailMonitor {
 public:
  // `watcher`, `metrics`, `pool`, `retired` (when given: the names whose
  // series it must leave alone) and `history` (when given: told of each
  // probe found, so a late one's record says so) must outlive the
  // monitor's task, and the monitor the pool's work.
  MailMonitor(inotify::InotifyWatcher& watcher, Metrics& metrics, async::LanePool& pool, bool disableDeletion,
              const RetiredNames* retired = nullptr, history::ProbeHistory* history = nullptr);
  MailMonitor(const MailMonitor&) = delete;
  MailMonitor& operator=(const MailMonitor&) = delete;

  // Reads the notifier until it is closed; its errors are logged.
  boost::asio::awaitable<void> Run();

  // A reload changed `disable_deletion`: entries read from now on follow it.
  void SetDisableDeletion(bool disable) { disableDeletion_ = disable; }

 private:
  void processMail(const std::string& path);

  inotify::InotifyWatcher& watcher_;
  Metrics& metrics_;
  async::LanePool& pool_;
  std::atomic<bool> disableDeletion_;
  const RetiredNames* const retired_;
  history::ProbeHistory* const history_;
};

// The lane on which the monitor reads the entry at `path`: one per directory.
std::string MonitorLane(const std::string& path);

}  // namespace metrics
