/*
 * Cuts an address into host and port as views of the caller's text, so the result is valid only as
 * long as that text. Bracketed and plain addresses are cut by different rules, then share one
 * search for stray brackets.
 */
#include "utils/host_port.h"

namespace utils {

HostPortSplit SplitHostPort(std::string_view address) {
  HostPortSplit out;
  // Where a stray bracket would start to count: the opening "[" of a
  // bracketed host and its closing "]" are the only ones allowed.
  size_t openFrom = 0;
  size_t closeFrom = 0;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return {HostPortFault::MissingCloseBracket, {}, {}};
    if (close + 1 == address.size() || address[close + 1] != ':') return {HostPortFault::MissingPort, {}, {}};
    // In "[::1]:25" close is 4: the host is the 3 characters from offset 1, the port starts at 6.
    out.host = address.substr(1, close - 1);
    out.port = address.substr(close + 2);
    if (out.port.find(':') != std::string_view::npos) {
      out.fault = HostPortFault::ColonInPort;
      return out;
    }
    openFrom = 1;
    closeFrom = close + 1;
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return {HostPortFault::MissingPort, {}, {}};
    // An unbracketed "::1" is refused here, not read as port 1.
    if (address.substr(0, colon).find(':') != std::string_view::npos) return {HostPortFault::ColonInHost, {}, {}};
    out.host = address.substr(0, colon);
    out.port = address.substr(colon + 1);
  }
  if (address.find('[', openFrom) != std::string_view::npos) {
    out.fault = HostPortFault::UnexpectedOpenBracket;
  } else if (address.find(']', closeFrom) != std::string_view::npos) {
    out.fault = HostPortFault::UnexpectedCloseBracket;
  }
  return out;
}

}  // namespace utils
