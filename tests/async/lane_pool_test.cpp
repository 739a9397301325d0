#include "async/lane_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using async::LanePool;

// A gate the test opens: work that waits on it holds its thread.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

// A burst: three lanes at once, each held until `gate` opens, on three threads.
void holdThreeLanes(LanePool& pool, const Gate& gate) {
  std::vector<std::promise<void>> started(3);
  for (int i = 0; i < 3; ++i)
    pool.Post("lane" + std::to_string(i), [&started, i, opened = gate.opened] {
      started[i].set_value();
      opened.wait();
    });
  for (auto& s : started) ASSERT_EQ(s.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pool.Threads(), 3u);
}

// Every core thread stuck (say, on a stalled mount): the other lanes get a
// thread of their own once they have waited, with nothing posted after them
// to prompt it.
TEST(LanePool, LanesBehindStuckCoreThreadsRunOnceThePoolGrows) {
  LanePool pool({.coreThreads = 2, .maxThreads = 8, .idleExit = 30s, .growAfter = 5ms});
  Gate gate;
  std::vector<std::promise<void>> stuckStarted(2);
  for (int i = 0; i < 2; ++i)
    pool.Post("stuck" + std::to_string(i), [&stuckStarted, i, opened = gate.opened] {
      stuckStarted[i].set_value();
      opened.wait();
    });
  for (auto& s : stuckStarted) ASSERT_EQ(s.get_future().wait_for(10s), std::future_status::ready);
  pool.Post("stuck0", [] {});  // queued behind the stuck item, on its lane

  std::vector<std::promise<void>> othersRan(3);
  for (int i = 0; i < 3; ++i) pool.Post("other" + std::to_string(i), [&othersRan, i] { othersRan[i].set_value(); });
  for (auto& ran : othersRan) EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(pool.Threads(), 3u);
  gate.open.set_value();
}

// Threads that are only slow (busy for less than `growAfter` an item, as
// when they wait for a CPU) free up in time: every lane waits its turn on
// the core threads and the pool does not grow.
TEST(LanePool, BrieflyBusyCoreThreadsServeEveryLaneWithoutGrowing) {
  LanePool pool({.coreThreads = 2, .maxThreads = 8, .idleExit = 30s, .growAfter = 1h});
  constexpr int kLanes = 40, kItemsPerLane = 5;
  std::mutex mu;
  size_t mostThreads = 0;
  int ran = 0;
  std::promise<void> allRan;
  for (int item = 0; item < kItemsPerLane; ++item)
    for (int lane = 0; lane < kLanes; ++lane)
      pool.Post("lane" + std::to_string(lane), [&] {
        std::this_thread::sleep_for(1ms);
        const size_t threads = pool.Threads();
        std::lock_guard lock(mu);
        mostThreads = std::max(mostThreads, threads);
        if (++ran == kLanes * kItemsPerLane) allRan.set_value();
      });
  ASSERT_EQ(allRan.get_future().wait_for(60s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(mostThreads, 2u);
}

// Growth stops at `maxThreads`: the lanes beyond wait. The destructor waits
// for the stuck work under way, released only after it has begun.
TEST(LanePool, GrowthStopsAtMaxThreadsAndTheDestructorWaitsForStuckWork) {
  auto pool = std::make_unique<LanePool>(
      LanePool::Options{.coreThreads = 1, .maxThreads = 3, .idleExit = 30s, .growAfter = 1ms});
  Gate gate;
  std::atomic<int> started = 0, finished = 0;
  std::vector<std::promise<void>> firstThree(3);
  for (int i = 0; i < 5; ++i)
    pool->Post("lane" + std::to_string(i), [&, i, opened = gate.opened] {
      if (i < 3) firstThree[i].set_value();
      ++started;
      opened.wait();
      ++finished;
    });
  for (auto& s : firstThree) ASSERT_EQ(s.get_future().wait_for(10s), std::future_status::ready);
  // Time enough for many more rounds of growth, were any allowed.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool->Threads(), 3u);
  EXPECT_EQ(started, 3);

  auto destroyed = std::async(std::launch::async, [&pool] { pool.reset(); });
  EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);  // held by the stuck work
  gate.open.set_value();
  ASSERT_EQ(destroyed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(finished, started.load());
}

TEST(LanePool, WorkOfOneLaneRunsInOrderOneAtATime) {
  LanePool pool({.coreThreads = 4, .maxThreads = 8, .idleExit = 30s});
  std::mutex mu;
  std::vector<int> seen;
  int running = 0, mostAtOnce = 0;
  std::promise<void> done;
  for (int i = 0; i < 200; ++i) {
    pool.Post("lane", [&, i] {
      {
        std::lock_guard lock(mu);
        mostAtOnce = std::max(mostAtOnce, ++running);
      }
      std::lock_guard lock(mu);
      --running;
      seen.push_back(i);
      if (i == 199) done.set_value();
    });
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard lock(mu);
  EXPECT_EQ(mostAtOnce, 1);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[i], i);
}

TEST(LanePool, ExtraThreadsEndWhenIdle) {
  LanePool pool({.coreThreads = 1, .maxThreads = 4, .idleExit = 50ms, .growAfter = 1ms});
  Gate gate;
  ASSERT_NO_FATAL_FAILURE(holdThreeLanes(pool, gate));
  gate.open.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pool.Threads() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Threads(), 1u);
}

// Work spread over time, one item at a time, needs one thread; the threads
// a burst started must not all be kept busy by it, each woken in turn often
// enough never to reach its idle time.
TEST(LanePool, SteadyWorkAfterABurstLetsTheExtraThreadsEnd) {
  LanePool pool({.coreThreads = 1, .maxThreads = 4, .idleExit = 200ms, .growAfter = 1ms});
  Gate gate;
  ASSERT_NO_FATAL_FAILURE(holdThreeLanes(pool, gate));
  gate.open.set_value();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int i = 0; pool.Threads() > 1 && std::chrono::steady_clock::now() < deadline; ++i) {
    auto ran = std::make_shared<std::promise<void>>();
    pool.Post("steady" + std::to_string(i % 7), [ran] { ran->set_value(); });
    ASSERT_EQ(ran->get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(5ms);  // the pace of the work, far below the idle time
  }
  EXPECT_EQ(pool.Threads(), 1u);
}

TEST(LanePool, RunResumesTheCoroutineWithTheResultOrTheException) {
  LanePool pool;
  boost::asio::io_context io;
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    const int value = co_await pool.Run("a", [] { return 41; });
    co_await pool.Run("a", [] {});
    try {
      co_await pool.Run("b", []() -> int { throw std::runtime_error("bad read"); });
    } catch (const std::runtime_error& e) {
      co_return std::to_string(value + 1) + " " + e.what();
    }
    co_return "no exception";
  };
  auto result = boost::asio::co_spawn(io, task(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), "42 bad read");
}

}  // namespace
