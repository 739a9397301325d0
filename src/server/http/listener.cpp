/*
 * Turns an address and a port into a listening TCP acceptor. The two are joined into one
 * "host:port" text and split again, so the address may carry brackets around an IPv6 host; then
 * the port is checked, the host is read as an IP literal or looked up, and the socket is opened,
 * bound and set listening. The first step to fail ends the work with an error that names it.
 */
#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>

#include "server/http/http_server_impl.h"
#include "utils/host_port.h"

namespace server::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// For faults in the text itself, found before any lookup or socket. `addr` is the whole
// "host:port" or, from parsePort, the port alone: "listen tcp: address 70000: invalid port".
utils::Error addrError(std::string_view addr, std::string_view why) {
  return utils::Error(fmt::format("listen tcp: address {}: {}", addr, why));
}

// The listener's words for a malformed "host:port".
std::string_view faultText(utils::HostPortFault fault) {
  // There is no default, so None falls through to the empty text; OpenListener asks only when
  // there is a fault.
  switch (fault) {
    case utils::HostPortFault::None: break;
    case utils::HostPortFault::MissingPort: return "missing port in address";
    case utils::HostPortFault::MissingCloseBracket: return "missing ']' in address";
    case utils::HostPortFault::ColonInHost:
    case utils::HostPortFault::ColonInPort: return "too many colons in address";
    case utils::HostPortFault::UnexpectedOpenBracket: return "unexpected '[' in address";
    case utils::HostPortFault::UnexpectedCloseBracket: return "unexpected ']' in address";
  }
  return {};
}

// A decimal port with an optional sign, in 0..65535.
utils::Result<unsigned short> parsePort(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return addrError(text, "unknown port");
    value = value * 10 + (c - '0');
    // Stopping at the first value out of range keeps a long run of digits from overflowing: 70000
    // stops after its last digit and is refused below.
    if (value > 65535) break;
  }
  if (text.empty()) value = 0;
  // The port arrives as signed text, so -1 ends here as "invalid port", while "-0" counts as 0.
  if ((negative && value != 0) || value > 65535) return addrError(text, "invalid port");
  return static_cast<unsigned short>(value);
}

// "127.0.0.1:8080", "[::1]:8080", or ":8080" for every local address.
std::string endpointText(const std::optional<asio::ip::address>& ip, unsigned short port) {
  if (!ip) return fmt::format(":{}", port);
  if (ip->is_v6()) return fmt::format("[{}]:{}", ip->to_string(), port);
  return fmt::format("{}:{}", ip->to_string(), port);
}

// A host name stands for its first IPv4 address, or its first address when
// it has no IPv4 one.
utils::Result<asio::ip::address> lookup(asio::io_context& io, const std::string& host) {
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  // Blocks the calling thread until the resolver answers. The service is left empty because only
  // the addresses are used; the port is added later.
  auto results = resolver.resolve(host, "", ec);
  // Whatever the reason for the failure, the caller sees "no such host"; the resolver's own error
  // is dropped.
  if (ec || results.empty()) return utils::Error(fmt::format("listen tcp: lookup {}: no such host", host));
  for (const auto& entry : results)
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address();
  return results.begin()->endpoint().address();
}

}  // namespace

std::string SystemErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // Only the first letter changes. The cast to unsigned char is needed because tolower is
  // undefined for negative values other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

utils::Result<tcp::acceptor> OpenListener(asio::io_context& io, const std::string& address, int64_t port) {
  const std::string hostport = fmt::format("{}:{}", address, port);
  const utils::HostPortSplit split = utils::SplitHostPort(hostport);
  if (split.fault != utils::HostPortFault::None) return addrError(hostport, faultText(split.fault));
  const std::string host(split.host);
  const std::string portText(split.port);
  const utils::Result<unsigned short> parsedPort = parsePort(portText);
  if (!parsedPort) return parsedPort.error();
  const unsigned short portNumber = *parsedPort;

  std::optional<asio::ip::address> ip;  // none: every local address
  if (!host.empty()) {
    boost::system::error_code ec;
    // A literal is tried first, so an IP address never costs a lookup; the error code form reports
    // a host name without throwing.
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
      ip = literal;
    } else {
      utils::Result<asio::ip::address> found = lookup(io, host);
      if (!found) return found.error();
      ip = *found;
    }
  }
  // Built from the resolved address, so from here on errors show the IP even when a host name was
  // given.
  const std::string where = endpointText(ip, portNumber);
  // On failure the half-made listener closes as it goes out of scope.
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    return utils::Error(fmt::format("listen tcp {}: {}: {}", where, step, SystemErrorText(ec)));
  };

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  tcp::acceptor listener(io);
  if (ip) {
    endpoint = tcp::endpoint(*ip, portNumber);
    listener.open(endpoint.protocol(), ec);
  } else {
    // Every address: dual-stack IPv6 where the system has it, IPv4 otherwise.
    endpoint = tcp::endpoint(tcp::v6(), portNumber);
    listener.open(tcp::v6(), ec);
    // Set explicitly, since the system default varies, and before bind, after which it can no
    // longer be changed. IPv4 clients then reach the same socket.
    if (!ec) listener.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      // A fresh acceptor, because the old one is already open if only the option failed, and
      // opening it again would be an error. `ec` is overwritten too: from here only the IPv4
      // attempt counts.
      listener = tcp::acceptor(io);
      endpoint = tcp::endpoint(tcp::v4(), portNumber);
      listener.open(tcp::v4(), ec);
    }
  }
  if (ec) return fail("socket", ec);
  // Must come before bind, where it takes effect.
  listener.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  listener.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return listener;
}

}  // namespace server::http
