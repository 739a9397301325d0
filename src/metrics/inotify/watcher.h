#pragma once
// A file-change notifier over inotify: reports entries created in, or moved
// into, the watched directories (not recursive), and its own errors such as
// a queue overflow.
//
// Thread-safety: Add from any thread, also while Next waits; Next from one
// coroutine at a time, running on the watcher's executor; Close from any
// thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "metrics/inotify/events.h"
#include "utils/error.h"
#include "utils/result.h"

namespace metrics::inotify {

class InotifyWatcher {
 public:
  // A new notifier whose reads complete on `executor`. Pass a strand when
  // the io_context runs on several threads, so Close and reads never race.
  static utils::Result<std::unique_ptr<InotifyWatcher>> Create(boost::asio::any_io_executor executor);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Starts watching the directory `dir` itself for created and moved-in
  // entries. Errors name the directory and the cause. Adding a directory
  // watched already keeps its one watch (one system call, no new notices);
  // a directory removed and made anew at the same path has lost its watch
  // and needs Add again.
  utils::Error Add(const std::string& dir);

  // The next notice, waiting for one when none is queued. After Close (or a
  // failed read) it gives Closed, at once and for ever.
  boost::asio::awaitable<WatchNotice> Next();

  // Closes the notifier; a waiting Next gives Closed.
  void Close();

  const boost::asio::any_io_executor& get_executor() const;

 private:
  struct State;
  explicit InotifyWatcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace metrics::inotify
