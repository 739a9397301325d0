// MakeStrand: whatever executor it is given (an io_context's, one that
// tracks work, another kind), handlers posted through the strand from many
// threads run one at a time, and all of them run.

#include "async/strand.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

struct Case {
  std::string name;
  std::function<asio::any_io_executor(asio::io_context&, asio::thread_pool&)> executor;
  bool onThreadPool;
};

TEST(MakeStrand, SerialisesHandlersOnEveryKindOfExecutor) {
  const std::vector<Case> cases = {
      {"io_context", [](asio::io_context& io, asio::thread_pool&) { return io.get_executor(); }, false},
      {"io_context tracking work",
       [](asio::io_context& io, asio::thread_pool&) {
         return asio::require(io.get_executor(), asio::execution::outstanding_work.tracked);
       },
       false},
      {"thread pool", [](asio::io_context&, asio::thread_pool& pool) { return pool.get_executor(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::thread_pool pool(4);
    // Held until the handlers are queued: an executor that tracks work and
    // goes while the io_context has none left would stop it.
    asio::any_io_executor source = c.executor(io, pool);
    const asio::any_io_executor strand = async::MakeStrand(source);
    constexpr int kHandlers = 2000;
    std::atomic<int> inside{0}, overlaps{0}, ran{0};
    for (int i = 0; i < kHandlers; ++i)
      asio::post(strand, [&] {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        ran.fetch_add(1);
        inside.fetch_sub(1);
      });
    source = {};
    if (!c.onThreadPool) {
      std::vector<std::thread> threads;
      for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
      for (std::thread& t : threads) t.join();
    }
    pool.join();
    EXPECT_EQ(ran.load(), kHandlers);
    EXPECT_EQ(overlaps.load(), 0);
  }
}

}  // namespace
