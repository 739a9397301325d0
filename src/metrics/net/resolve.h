#pragma once
// Name resolution with a bound, for the mail clients' connections.
//
// The system resolver blocks a helper thread and cannot be interrupted, so
// the lookup runs in a task of its own and the caller stops waiting at the
// limit; a late answer then lands in the shared state and is dropped.
//
// Thread-safety: the lookup task runs on the caller's executor (a strand, for
// the clients), beside the caller.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace metrics::net {

struct Lookup {
  explicit Lookup(const boost::asio::any_io_executor& ex) : resolver(ex), done(ex) {}
  boost::asio::ip::tcp::resolver resolver;
  boost::asio::steady_timer done;  // cancelled by the lookup task to wake the waiter
  bool finished = false;           // false: the limit passed first
  boost::system::error_code ec;
  boost::asio::ip::tcp::resolver::results_type endpoints;
};

// Resolves `host` and the numeric `port`, waiting until `limit` at most.
// `protocol` ("smtp", "imap") names the lookup task in logs.
boost::asio::awaitable<std::shared_ptr<Lookup>> ResolveWithin(std::string_view protocol, const std::string& host,
                                                              const std::string& port,
                                                              std::chrono::steady_clock::time_point limit);

}  // namespace metrics::net
