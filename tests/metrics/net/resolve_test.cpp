#include "metrics/net/resolve.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>

namespace {

namespace asio = boost::asio;
using metrics::net::NumericEndpoint;

TEST(NumericEndpoint, TakesStrictAddressesAndLeavesTheRestToTheResolver) {
  struct Case {
    std::string host, port;
    std::optional<std::string> endpoint;  // as Asio prints it
  } cases[] = {
      {"127.0.0.1", "25", "127.0.0.1:25"},
      {"192.0.2.7", "587", "192.0.2.7:587"},
      {"::1", "2525", "[::1]:2525"},
      {"2001:db8::25", "0", "[2001:db8::25]:0"},
      {"127.0.0.1", "025", "127.0.0.1:25"},
      // Names, and the loose forms that only the resolver reads.
      {"localhost", "25", std::nullopt},
      {"mx.example", "25", std::nullopt},
      {"127.1", "25", std::nullopt},
      {"0x7f.0.0.1", "25", std::nullopt},
      {"[::1]", "25", std::nullopt},
      {"", "25", std::nullopt},
      // Ports the resolver refuses with its own error.
      {"127.0.0.1", "smtp", std::nullopt},
      {"127.0.0.1", "", std::nullopt},
      {"127.0.0.1", "65536", std::nullopt},
      {"127.0.0.1", "25x", std::nullopt},
      {"127.0.0.1", "-1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " port " + c.port);
    const auto got = NumericEndpoint(c.host, c.port);
    ASSERT_EQ(got.has_value(), c.endpoint.has_value());
    if (got) {
      std::ostringstream text;
      text << *got;
      EXPECT_EQ(text.str(), *c.endpoint);
    }
  }
}

// A limit already past ends a lookup before it starts; an address is no
// lookup, so it still comes back, with the one endpoint it names.
TEST(ResolveWithin, AnAddressNeedsNoLookupAndNoTime) {
  asio::io_context io;
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const std::string host = "127.0.0.1", port = "2525";  // borrowed by the lookup
  auto address = asio::co_spawn(io, metrics::net::ResolveWithin("smtp", host, port, past), asio::use_future);
  io.run();
  const auto lookup = address.get();
  ASSERT_TRUE(lookup->finished);
  EXPECT_FALSE(lookup->ec);
  ASSERT_EQ(lookup->endpoints.size(), 1u);
  EXPECT_EQ(lookup->endpoints[0], asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 2525));
}

}  // namespace
