#pragma once
// The address an SMTP submission dials: "%s:%d" of the configured host and
// port, split back into host and port the way the network layer reads it.
// Pure.

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace metrics::smtp {

struct HostPort {
  std::string host;  // the dialled host: an IPv6 literal without its brackets
  std::string port;  // decimal, 0 to 65535
};

// "mail.example:25", "[::1]:25". The host is taken as written.
std::string FormatAddress(std::string_view host, int64_t port);

// "host:port" splits at the last colon; a host that itself holds a colon
// must be in brackets ("[::1]:25"). Errors name the address.
utils::Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace metrics::smtp
