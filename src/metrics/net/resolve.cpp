/*
 * Turns a host and port into endpoints within a time limit. ResolveWithin first tries
 * NumericEndpoint and otherwise spawns resolveInto, then sleeps on the timer in the shared Lookup
 * until the task cancels it or the limit passes. Callers tell the two apart by `finished`, and a
 * failed lookup by `ec`.
 */
#include "metrics/net/resolve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>

#include "async/spawn.h"

namespace metrics::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Takes its arguments by value: the task may outlive the caller's wait, so it shares ownership of
// the Lookup and keeps its own strings.
asio::awaitable<void> resolveInto(std::shared_ptr<Lookup> lookup, std::string host, std::string port) {
  auto [ec, results] = co_await lookup->resolver.async_resolve(host, port, tcp::resolver::numeric_service, kNoThrow);
  lookup->ec = ec;
  for (const auto& entry : results) lookup->endpoints.push_back(entry.endpoint());
  // Set before the cancel, so the woken waiter finds the answer marked complete.
  lookup->finished = true;
  lookup->done.cancel();
}

}  // namespace

std::optional<tcp::endpoint> NumericEndpoint(const std::string& host, std::string_view port) {
  uint16_t number = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole port must be a number that fits 16 bits: "25x" leaves a rest and "70000" overflows,
  // so both go to the resolver.
  if (port.empty() || err != std::errc{} || end != port.data() + port.size()) return std::nullopt;
  // The strict forms only (inet_pton's): the resolver also takes "127.1" or
  // "0x7f.0.0.1", and those keep going to it, so they mean what they meant.
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return tcp::endpoint(address, number);
}

asio::awaitable<std::shared_ptr<Lookup>> ResolveWithin(std::string_view protocol, const std::string& host,
                                                       const std::string& port,
                                                       std::chrono::steady_clock::time_point limit) {
  auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  if (std::optional<tcp::endpoint> numeric = NumericEndpoint(host, port)) {
    lookup->endpoints.push_back(*numeric);
    lookup->finished = true;
    co_return lookup;
  }
  lookup->done.expires_at(limit);
  async::Spawn(ex, std::string(protocol) + " resolve " + host, resolveInto(lookup, host, port));
  // Cancelling a timer nobody waits on wakes nobody, so a task already finished must be noticed
  // here, or the wait would last until the limit.
  if (!lookup->finished) co_await lookup->done.async_wait(kNoThrow);
  if (!lookup->finished) lookup->resolver.cancel();
  co_return lookup;
}

}  // namespace metrics::net
