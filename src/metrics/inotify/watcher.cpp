#include "metrics/inotify/watcher.h"

#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>

#include "utils/path.h"

namespace metrics::inotify {

namespace asio = boost::asio;

struct InotifyWatcher::State {
  State(asio::any_io_executor ex, int fd) : executor(std::move(ex)), descriptor(executor, fd) {}

  asio::any_io_executor executor;
  asio::posix::stream_descriptor descriptor;
  std::mutex mu;                    // guards dirs (Add may run on another thread)
  std::map<int, std::string> dirs;  // watch descriptor -> directory
  std::deque<WatchNotice> queued;
  bool closed = false;  // touched only on the executor
  // Large enough for many records at once; a record is at most
  // sizeof(inotify_event) + NAME_MAX + 1 bytes.
  std::array<char, 64 * 1024> buffer;
};

utils::Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::Create(asio::any_io_executor executor) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return utils::Error(fmt::format("inotify_init1: {}", std::system_category().message(errno)));
  return std::unique_ptr<InotifyWatcher>(new InotifyWatcher(std::make_shared<State>(std::move(executor), fd)));
}

InotifyWatcher::InotifyWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}

InotifyWatcher::~InotifyWatcher() { Close(); }

utils::Error InotifyWatcher::Add(const std::string& dir) {
  const std::string clean = utils::CleanPath(dir);
  std::lock_guard lock(state_->mu);
  int wd = ::inotify_add_watch(state_->descriptor.native_handle(), clean.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
  if (wd < 0) return utils::Error(fmt::format("{}: {}", dir, std::system_category().message(errno)));
  state_->dirs[wd] = clean;
  return {};
}

asio::awaitable<WatchNotice> InotifyWatcher::Next() {
  std::shared_ptr<State> s = state_;  // the reads may outlive this object
  while (s->queued.empty()) {
    if (s->closed) co_return WatchNotice{};
    auto [ec, n] = co_await s->descriptor.async_read_some(asio::buffer(s->buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      s->closed = true;
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return WatchNotice{};
      // An unexpected read failure ends the notifier, said once.
      co_return WatchNotice{WatchNotice::Kind::Error, ec.message()};
    }
    auto records = DecodeInotifyRecords(std::span<const char>(s->buffer.data(), n));
    std::lock_guard lock(s->mu);
    for (WatchNotice& notice : InotifyNotices(records, s->dirs)) s->queued.push_back(std::move(notice));
  }
  WatchNotice notice = std::move(s->queued.front());
  s->queued.pop_front();
  co_return notice;
}

void InotifyWatcher::Close() {
  // On the executor, so a read in flight is never raced; the state stays
  // alive until then even when this object is gone.
  asio::post(state_->executor, [s = state_] {
    s->closed = true;
    s->queued.clear();
    boost::system::error_code ignored;
    s->descriptor.close(ignored);
  });
}

const asio::any_io_executor& InotifyWatcher::get_executor() const { return state_->executor; }

}  // namespace metrics::inotify
