#pragma once
// Blocking work kept apart by lane. Work posted to one lane runs in order,
// one item at a time; work of different lanes never waits for each other:
// when every thread is busy (say, reading a huge file in one Maildir), the
// pool starts another thread instead of queueing the other lanes behind it.
// Threads beyond the core ones end after a spell of idleness, so the pool
// is as small as the work allows: work goes to the thread that became idle
// last, so a pool grown by a burst shrinks again while steady work keeps
// the same few threads busy (woken in turn, every thread would stay "busy"
// for ever, each woken now and then, and keep its stack and its wake-ups).
//
// A lane that holds a thread for long holds only that thread; only when
// `maxThreads` lanes are all stuck at once does further work wait.
//
// Thread-safety: Post and Run may be called from any thread. The destructor
// waits for work under way to end and drops work not yet started.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace async {

class LanePool {
 public:
  struct Options {
    size_t coreThreads = 2;
    size_t maxThreads = 64;
    std::chrono::steady_clock::duration idleExit = std::chrono::seconds(30);
  };

  explicit LanePool(Options options);
  LanePool() : LanePool(Options{}) {}
  LanePool(const LanePool&) = delete;
  LanePool& operator=(const LanePool&) = delete;
  ~LanePool();

  // Runs `work` on a pool thread after all earlier work of `lane`. `work`
  // must not throw.
  void Post(const std::string& lane, std::function<void()> work);

  // Runs `work()` on `lane` and resumes the awaiting coroutine on its own
  // executor with the result; an exception from `work` is rethrown there.
  // The result type must be default-constructible.
  template <typename Work>
  boost::asio::awaitable<std::invoke_result_t<Work&>> Run(std::string lane, Work work);

  // Threads alive now: for tests and benchmarks.
  size_t Threads() const;

 private:
  struct Lane {
    std::deque<std::function<void()>> work;
    bool running = false;
  };
  // A thread waiting for work; lives on that thread's stack.
  struct Idler {
    std::condition_variable wake;
    bool called = false;  // taken off idlers_ to run a ready lane, or stopping
  };

  void startThreadLocked();
  void workerLoop();
  // Wakes the thread that became idle last.
  void callIdlerLocked();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;  // the last thread left
  std::unordered_map<std::string, Lane> lanes_;
  std::deque<std::string> readyLanes_;  // lanes with work and no thread on them
  std::vector<Idler*> idlers_;          // the threads waiting for work, the last to stop working last
  size_t threads_ = 0;
  bool stopping_ = false;
};

template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> LanePool::Run(std::string lane, Work work) {
  using Result = std::invoke_result_t<Work&>;
  using Outcome = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
  auto initiate = [this, &lane, &work](auto handler) {
    auto executor = boost::asio::get_associated_executor(handler);
    // Shared, because the coroutine's handler is move-only and Post takes a
    // copyable function; only one copy ever calls it.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    Post(lane, [shared, executor, work = std::move(work)]() mutable {
      std::exception_ptr error;
      std::optional<Outcome> outcome;
      try {
        if constexpr (std::is_void_v<Result>) {
          work();
          outcome.emplace();
        } else {
          outcome.emplace(work());
        }
      } catch (...) {
        error = std::current_exception();
      }
      boost::asio::post(executor, [shared, error, outcome = std::move(outcome)]() mutable {
        if (error)
          std::move (*shared)(error, Outcome{});
        else
          std::move (*shared)(nullptr, std::move(*outcome));
      });
    });
  };
  if constexpr (std::is_void_v<Result>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(std::exception_ptr, std::monostate)>(initiate,
                                                                                   boost::asio::use_awaitable);
  } else {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, Result)>(initiate,
                                                                                     boost::asio::use_awaitable);
  }
}

}  // namespace async
