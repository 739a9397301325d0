#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>

#include "server/http/engine_impl.h"

namespace server::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

utils::Error addrError(std::string_view addr, std::string_view why) {
  return utils::Error(fmt::format("listen tcp: address {}: {}", addr, why));
}

// Splits "host:port", "[v6]:port" or ":port"; an unbracketed IPv6 literal
// has too many colons to tell its port apart.
utils::Error splitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  size_t i = hostport.rfind(':');
  if (i == std::string::npos) return addrError(hostport, "missing port in address");
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(hostport, "too many colons in address");
      return addrError(hostport, "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string::npos) return addrError(hostport, "too many colons in address");
  }
  if (hostport.find('[', j) != std::string::npos) return addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string::npos) return addrError(hostport, "unexpected ']' in address");
  port = hostport.substr(i + 1);
  return {};
}

// A decimal port with an optional sign, in 0..65535.
utils::Error parsePort(const std::string& text, unsigned short& port) {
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
    if (value > 65535) break;
  }
  if (text.empty()) value = 0;
  if ((negative && value != 0) || value > 65535) return addrError(text, "invalid port");
  port = static_cast<unsigned short>(value);
  return {};
}

// "127.0.0.1:8080", "[::1]:8080", or ":8080" for every local address.
std::string endpointText(const std::optional<asio::ip::address>& ip, unsigned short port) {
  if (!ip) return fmt::format(":{}", port);
  if (ip->is_v6()) return fmt::format("[{}]:{}", ip->to_string(), port);
  return fmt::format("{}:{}", ip->to_string(), port);
}

// A host name stands for its first IPv4 address, or its first address when
// it has no IPv4 one.
utils::Error lookup(asio::io_context& io, const std::string& host, asio::ip::address& ip) {
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, "", ec);
  if (ec || results.empty()) return utils::Error(fmt::format("listen tcp: lookup {}: no such host", host));
  ip = results.begin()->endpoint().address();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      ip = entry.endpoint().address();
      break;
    }
  }
  return {};
}

}  // namespace

std::string SystemErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

utils::Error OpenListener(asio::io_context& io, const std::string& address, int64_t port,
                          std::optional<tcp::acceptor>& listener) {
  const std::string hostport = fmt::format("{}:{}", address, port);
  std::string host, portText;
  if (utils::Error err = splitHostPort(hostport, host, portText)) return err;
  unsigned short portNumber = 0;
  if (utils::Error err = parsePort(portText, portNumber)) return err;

  std::optional<asio::ip::address> ip;  // none: every local address
  if (!host.empty()) {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) {
      ip = literal;
    } else {
      asio::ip::address found;
      if (utils::Error err = lookup(io, host, found)) return err;
      ip = found;
    }
  }
  const std::string where = endpointText(ip, portNumber);
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    listener.reset();
    return utils::Error(fmt::format("listen tcp {}: {}: {}", where, step, SystemErrorText(ec)));
  };

  boost::system::error_code ec;
  tcp::endpoint endpoint;
  listener.emplace(io);
  if (ip) {
    endpoint = tcp::endpoint(*ip, portNumber);
    listener->open(endpoint.protocol(), ec);
  } else {
    // Every address: dual-stack IPv6 where the system has it, IPv4 otherwise.
    endpoint = tcp::endpoint(tcp::v6(), portNumber);
    listener->open(tcp::v6(), ec);
    if (!ec) listener->set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      listener.emplace(io);
      endpoint = tcp::endpoint(tcp::v4(), portNumber);
      listener->open(tcp::v4(), ec);
    }
  }
  if (ec) return fail("socket", ec);
  listener->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  listener->bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

}  // namespace server::http
