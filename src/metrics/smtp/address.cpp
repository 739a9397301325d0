/*
 * Joins a host and port into the text to dial and splits such text again, turning each fault into
 * an error that quotes the address. The shared splitter finds the boundary; stray brackets and the
 * port's digits and range are judged here.
 */
#include "metrics/smtp/address.h"

#include <fmt/format.h>

#include "utils/host_port.h"

namespace metrics::smtp {

// Adds no brackets, so an IPv6 host must bring its own: "::1" and 25 give "::1:25", which
// SplitHostPort refuses.
std::string FormatAddress(std::string_view host, int64_t port) { return fmt::format("{}:{}", host, port); }

utils::Result<HostPort> SplitHostPort(std::string_view address) {
  const auto fail = [&](std::string_view why) {
    return utils::Error(fmt::format("smtp: address \"{}\": {}", address, why));
  };
  const utils::HostPortSplit split = utils::SplitHostPort(address);
  switch (split.fault) {
    case utils::HostPortFault::MissingCloseBracket: return fail("missing ']'");
    case utils::HostPortFault::MissingPort:
      return fail(address.starts_with('[') ? "missing port after ']'" : "missing port");
    case utils::HostPortFault::ColonInHost: return fail("too many colons (write an IPv6 address in brackets)");
    case utils::HostPortFault::None:
    case utils::HostPortFault::ColonInPort:
    case utils::HostPortFault::UnexpectedOpenBracket:
    case utils::HostPortFault::UnexpectedCloseBracket:
      // A stray bracket or colon is told as part of the host or the port it
      // stands in, the host first.
      break;
  }
  if (split.host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket");
  const std::string_view port = split.port;
  // The length and digit checks must precede std::stoul, which throws on text without digits or a
  // number too large. "99999" gets as far as the range check and fails there.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535)
    return fail("invalid port");
  return HostPort{std::string(split.host), std::string(port)};
}

}  // namespace metrics::smtp
