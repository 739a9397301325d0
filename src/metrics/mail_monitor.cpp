// The mail monitor: entries created directly in a watched Maildir that carry
// the probe header fields count as deliveries for the server they name.

#include <unistd.h>

#include "logger/std_logger.h"
#include "metrics/collector.h"
#include "metrics/maildir/header_block.h"
#include "metrics/inotify/watcher.h"
#include "metrics/maildir/probe_mail.h"
#include "utils/async/run_on_pool.h"
#include "utils/utf8.h"

namespace metrics {

namespace asio = boost::asio;

asio::awaitable<void> Collector::monitorMails() {
  for (;;) {
    inotify::WatchNotice notice = co_await watcher_->Next();
    switch (notice.kind) {
      case inotify::WatchNotice::Kind::Closed:
        co_return;
      case inotify::WatchNotice::Kind::Error:
        logger::Printf("Watcher error: {}", notice.text);
        break;
      case inotify::WatchNotice::Kind::Created: {
        // One at a time, in the order the notifier reports them. (A named
        // task: see utils::async::RunOnPool about temporaries in co_await.)
        auto process = [this, &notice] { processMail(notice.text); };
        co_await utils::async::RunOnPool(scanPool_, process);
        break;
      }
    }
  }
}

void Collector::processMail(const std::string& path) {
  // Only the header block is read: a huge file costs no more than its head.
  std::optional<std::string> head = maildir::ReadHeaderBlock(path);
  if (!head) return;
  const maildir::ProbeMailFields fields = maildir::parseProbeMail(*head);
  if (fields.token.empty()) return;
  // A name that can't be a label value: left alone, as if it were no probe.
  if (!utils::ValidUtf8(fields.configName)) return;
  metrics_.lastDeliverTime->SetToCurrentTime(fields.configName);
  if (!cfg_.DisableDeletion) ::unlink(path.c_str());
}

}  // namespace metrics
