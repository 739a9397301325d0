#pragma once
// Running blocking file-system work (Maildir scans, message reads) on a pool
// of its own, so the io_context threads that serve HTTP never wait on a disk.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace utils::async {

// Runs `work()` on `pool`; the awaiting coroutine resumes on its own
// executor with the result.
//
// g++ 12 destroys twice a temporary with a destructor that is an argument
// inside a co_await expression. So: pass `work` as a named object (an lvalue
// or std::move of one), and this function names its own operands.
template <typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> RunOnPool(boost::asio::thread_pool& pool, Work work) {
  using Result = std::invoke_result_t<Work&>;
  auto onPool = [w = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return w(); };
  auto spawned = boost::asio::co_spawn(pool.get_executor(), std::move(onPool), boost::asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace utils::async
