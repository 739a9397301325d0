#pragma once
// Blocking work kept apart by lane. Work posted to one lane runs in order,
// one item at a time; lanes take turns, so work of different lanes never
// waits for each other for long.
//
// The pool grows only for lanes that are really held up. While a thread is
// idle, a lane that becomes ready gets it at once, and so does one posted
// while fewer than `coreThreads` threads exist. Otherwise the lane waits
// for a thread to free up; only when the lane next in line has waited
// `growAfter` with no thread taking a lane does the pool start another
// thread (up to `maxThreads`). Threads that are busy only because they wait
// for a CPU still free up now and then, and more of them would only make
// that wait longer; threads stuck in a syscall (an NFS stall, a huge file)
// free up nothing, and then growth gives the other lanes a thread: at most
// one new thread per `growAfter` for as long as lanes stay held up.
//
// That wait needs a clock nobody else keeps: every thread may be stuck and
// no further Post may come. So while lanes wait and no thread is idle, one
// extra thread (not counted by Threads()) waits for the time to grow; when
// it comes, that thread turns into the new worker. It ends once no lane has
// been waiting for a spell of `growAfter`.
//
// Threads beyond the core ones end after a spell of idleness, so the pool
// is as small as the work allows: work goes to the thread that became idle
// last, so a pool grown by a burst shrinks again while steady work keeps
// the same few threads busy (woken in turn, every thread would stay "busy"
// for ever, each woken now and then, and keep its stack and its wake-ups).
//
// A lane that holds a thread for long holds only that thread; only when
// `maxThreads` lanes are all stuck at once does further work wait for good.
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
    // How long the lane next in line waits for a busy thread to free up
    // before the pool starts another. A stuck Maildir then delays the other
    // Maildirs' checks by at most this much: a quarter of the pollers' one
    // second between looks, a small share of any probe's time-out of a few
    // seconds. Far longer than the wait for a CPU on a loaded machine
    // (scheduling slices are milliseconds), so starvation alone adds none.
    std::chrono::steady_clock::duration growAfter = std::chrono::milliseconds(250);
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

  // Threads that run work, alive now: for tests and benchmarks. The thread
  // that may be waiting to grow the pool is not one of them.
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

  // Finds a thread for a lane just made ready: an idle one, a new core
  // one, or, failing both, growth once the lane has waited long enough.
  void findThreadLocked();
  // Puts a lane at the back of the line of ready lanes.
  void queueReadyLocked(std::string lane);
  void startThreadLocked();
  void startGrowerLocked();
  void workerLoop(std::unique_lock<std::mutex>& lock);
  void growerLoop();
  // The end of a thread; under the lock, since once it is released the
  // pool may be gone.
  void threadEndedLocked();
  // Wakes the thread that became idle last.
  void callIdlerLocked();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;  // the last thread left
  std::unordered_map<std::string, Lane> lanes_;
  std::deque<std::string> readyLanes_;  // lanes with work and no thread on them
  // Since when the front of readyLanes_ has waited: when it was made ready
  // into an empty line, or when a thread last took a lane.
  std::chrono::steady_clock::time_point frontWaitingSince_;
  std::condition_variable growerWake_;  // stopping
  std::vector<Idler*> idlers_;          // the threads waiting for work, the last to stop working last
  size_t threads_ = 0;  // running work or idle, not the grower
  bool growing_ = false;  // a thread waits to grow the pool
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
