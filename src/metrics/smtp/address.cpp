#include "metrics/smtp/address.h"

#include <fmt/format.h>

namespace metrics::smtp {

std::string FormatAddress(std::string_view host, int64_t port) { return fmt::format("{}:{}", host, port); }

utils::Error SplitHostPort(std::string_view address, HostPort& out) {
  const auto fail = [&](std::string_view why) {
    return utils::Error(fmt::format("smtp: address \"{}\": {}", address, why));
  };
  std::string_view host;
  std::string_view port;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']'");
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port after ']'");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons (write an IPv6 address in brackets)");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket");
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535)
    return fail("invalid port");
  out.host = std::string(host);
  out.port = std::string(port);
  return {};
}

}  // namespace metrics::smtp
