#pragma once
// Splitting "host:port" the way network addresses are written: the port
// follows the last colon, and a host that holds colons itself (an IPv6
// literal) must stand in brackets, "[::1]:25". Only the shape is judged here;
// whether the port is a number, and how a fault is worded, is up to the
// caller (the listener and the SMTP dialler say it differently). Pure.

#include <string_view>

namespace utils {

enum class HostPortFault {
  None,
  MissingPort,             // no colon after the host (or after "]")
  MissingCloseBracket,     // "[" with no "]"
  ColonInHost,             // an unbracketed host holding a colon
  ColonInPort,             // "[host]:" followed by more colons
  UnexpectedOpenBracket,   // a "[" other than the one opening the host
  UnexpectedCloseBracket,  // a "]" other than the one closing the host
};

struct HostPortSplit {
  HostPortFault fault = HostPortFault::None;
  // Views into the address, without the brackets. Set when the fault is None,
  // ColonInPort or one of the bracket faults, so a caller can judge the parts
  // in its own order; empty otherwise.
  std::string_view host;
  std::string_view port;  // may be empty: ":" ends the address
};

// The faults are looked for in this order: the brackets around the host, the
// colon before the port, colons elsewhere, then stray brackets ("[" first).
HostPortSplit SplitHostPort(std::string_view address);

}  // namespace utils
