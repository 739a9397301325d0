#include "metrics/mail_monitor.h"

#include <unistd.h>

#include "async/lane_pool.h"
#include "async/spawn.h"
#include "logger/logger.h"
#include "logger/std_logger.h"
#include "metrics/inotify/watcher.h"
#include "metrics/maildir/header_block.h"
#include "metrics/probe_records.h"
#include "utils/utf8.h"

namespace metrics {

namespace asio = boost::asio;

std::string MonitorLane(const std::string& path) {
  const size_t slash = path.rfind('/');
  return "mail monitor " + (slash == std::string::npos ? std::string() : path.substr(0, slash));
}

MailMonitor::MailMonitor(inotify::InotifyWatcher& watcher, Metrics& metrics, async::LanePool& pool,
                         bool disableDeletion, const RetiredNames* retired, history::ProbeHistory* history)
    : watcher_(watcher),
      metrics_(metrics),
      pool_(pool),
      disableDeletion_(disableDeletion),
      retired_(retired),
      history_(history) {}

asio::awaitable<void> MailMonitor::Run() {
  for (;;) {
    inotify::WatchNotice notice = co_await watcher_.Next();
    switch (notice.kind) {
      case inotify::WatchNotice::Kind::Closed: co_return;
      case inotify::WatchNotice::Kind::Error: logger::Printf("Watcher error: {}", notice.text); break;
      case inotify::WatchNotice::Kind::Created: {
        // Not awaited: the next notice, maybe of another Maildir, must not
        // wait for this file. Its lane keeps the order within its Maildir.
        pool_.Post(MonitorLane(notice.text), [this, path = std::move(notice.text)] {
          try {
            processMail(path);
          } catch (...) {
            logger::Errorf("{}", async::EscapedExceptionText("mail monitor", std::current_exception()));
          }
        });
        break;
      }
    }
  }
}

void MailMonitor::processMail(const std::string& path) {
  // Only the header block is read, streamed: a huge file costs no more
  // memory than one chunk and one header field.
  std::optional<message::ProbeMailFields> read = maildir::ReadProbeMail(path);
  if (!read) return;
  const message::ProbeMailFields& fields = *read;
  if (fields.token.empty()) return;
  // A name that can't be a label value: left alone, as if it were no probe.
  if (!utils::ValidUtf8(fields.configName)) return;
  const bool remove = !disableDeletion_;
  const auto set = [&] {
    metrics_.lastDeliverTime.SetToCurrentTime(fields.configName);
    if (history_)
      history_->FoundByMonitor(fields.configName, fields.token,
                               {.atMs = UnixMs(std::chrono::system_clock::now()),
                                .where = history::Shown(path),
                                .removed = remove,
                                .by = "mail monitor"});
  };
  // A server a reload removed keeps no series; its late mail is still removed.
  if (retired_)
    retired_->WriteUnlessRetired(fields.configName, set);
  else
    set();
  if (remove) ::unlink(path.c_str());
}

}  // namespace metrics
