#pragma once
// Name resolution with a bound, for the mail clients' connections.
//
// The system resolver blocks a helper thread and cannot be interrupted, so
// the lookup runs in a task of its own and the caller stops waiting at the
// limit; a late answer then lands in the shared state and is dropped. A
// host given as an address needs no lookup at all: it is taken as it is,
// without a trip to the resolver's thread and back (two thread wake-ups a
// probe, for the usual 127.0.0.1 or a relay's address).
//
// Thread-safety: the lookup task runs on the caller's executor (a strand, for
// the clients), beside the caller.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metrics::net {

struct Lookup {
  explicit Lookup(const boost::asio::any_io_executor& ex) : resolver(ex), done(ex) {}
  boost::asio::ip::tcp::resolver resolver;
  boost::asio::steady_timer done;  // cancelled by the lookup task to wake the waiter
  bool finished = false;           // false: the limit passed first
  boost::system::error_code ec;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;  // in the resolver's order
};

// The endpoint of `host` written as an IPv4 or IPv6 address (no brackets;
// an IPv6 scope such as "%lo" allowed) and the decimal `port`, as the
// system resolver would give it; empty for a name or any other form, which
// is then left to the resolver.
std::optional<boost::asio::ip::tcp::endpoint> NumericEndpoint(const std::string& host, std::string_view port);

// Resolves `host` and the numeric `port`, waiting until `limit` at most.
// `protocol` ("smtp", "imap") names the lookup task in logs.
boost::asio::awaitable<std::shared_ptr<Lookup>> ResolveWithin(std::string_view protocol, const std::string& host,
                                                              const std::string& port,
                                                              std::chrono::steady_clock::time_point limit);

}  // namespace metrics::net
