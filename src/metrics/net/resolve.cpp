#include "metrics/net/resolve.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/spawn.h"

namespace metrics::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> resolveInto(std::shared_ptr<Lookup> lookup, std::string host, std::string port) {
  auto [ec, endpoints] = co_await lookup->resolver.async_resolve(host, port, tcp::resolver::numeric_service, kNoThrow);
  lookup->ec = ec;
  lookup->endpoints = std::move(endpoints);
  lookup->finished = true;
  lookup->done.cancel();
}

}  // namespace

asio::awaitable<std::shared_ptr<Lookup>> ResolveWithin(std::string_view protocol, const std::string& host,
                                                       const std::string& port,
                                                       std::chrono::steady_clock::time_point limit) {
  auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  lookup->done.expires_at(limit);
  async::Spawn(ex, std::string(protocol) + " resolve " + host, resolveInto(lookup, host, port));
  if (!lookup->finished) co_await lookup->done.async_wait(kNoThrow);
  if (!lookup->finished) lookup->resolver.cancel();
  co_return lookup;
}

}  // namespace metrics::net
