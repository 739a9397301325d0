#pragma once
// A bound on one asynchronous step, for the mail clients' connections.
//
//   auto read = co_await net::Within(socket.async_read_some(buf, kNoThrow), limit);
//   if (!read) ... the time ran out, and the read was cancelled
//
// Thread-safety: as the operation it bounds.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace metrics::net {

// Runs `op` until it completes or `limit` passes, whichever comes first; the
// loser is cancelled and waited for, so nothing outlives the call. Empty when
// the time ran out. Whatever the cancelled operation carried is lost, so on
// a connection a time-out must end it.
template <typename T>
boost::asio::awaitable<std::optional<T>> Within(boost::asio::awaitable<T> op,
                                                std::chrono::steady_clock::time_point limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto first = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return std::nullopt;
}

}  // namespace metrics::net
