/*
 * Parses the command line in one pass from left to right, stopping at the first error or help
 * request. Each option is split into name and value, checked against the known names, then
 * converted and stored in SinkOptions. A repeated option overwrites its earlier value. The rule
 * that exactly one destination is given can only be checked after the loop.
 */
#include "mailsink/options.h"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

#include "utils/byte_size.h"
#include "utils/duration.h"

namespace mailsink {
using utils::Error;

namespace {

// The sink takes mail from anyone without a check: reachable from other
// hosts it would be an open relay into a local Maildir.
bool isLoopback(const std::string& text) {
  // The error code overload reports bad text without throwing. Only numeric addresses parse, so a
  // host name such as "localhost" is refused.
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(text, ec);
  return !ec && address.is_loopback();
}

}  // namespace

utils::Result<std::variant<SinkOptions, HelpRequested>> ParseOptions(const std::vector<std::string>& args) {
  SinkOptions options;
  options.port = 2525;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Splits at the first '=', so "--maildir=a=b" has the value "a=b". Arguments without the
    // leading "--" are left whole.
    if (const std::size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "--help" || name == "-h") return HelpRequested{};
    // Checked before a value is fetched, so a mistyped last option is reported as unknown and not
    // as lacking a value. A name added here also needs its own branch below.
    const bool known = name == "--maildir" || name == "--maildir-root" || name == "--port" || name == "--address" ||
                       name == "--idle-timeout" || name == "--message-timeout" || name == "--max-message-size" ||
                       name == "--max-connections";
    if (!known) return Error(fmt::format("unknown argument '{}', try --help", name));
    if (!value) {
      if (i + 1 >= args.size()) return Error(fmt::format("{} needs a value", name));
      // Advancing `i` consumes the value. The next argument is taken as it stands, even if it
      // begins with "--".
      value = args[++i];
    }
    if (name == "--maildir") {
      if (value->empty()) return Error("--maildir needs a directory");
      options.maildir = *value;
    } else if (name == "--maildir-root") {
      if (value->empty()) return Error("--maildir-root needs a directory");
      options.maildirRoot = *value;
    } else if (name == "--port") {
      unsigned port = 0;
      const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
      // The parse must end at the last character, so "25x" is refused, as are an empty value and
      // "-1". 65536 fits in unsigned but would wrap to 0 in uint16_t, hence the range check.
      if (ec != std::errc() || ptr != value->data() + value->size() || port > 65535)
        return Error(fmt::format("--port: not a port number: '{}'", *value));
      options.port = static_cast<uint16_t>(port);
    } else if (name == "--address") {
      if (!isLoopback(*value)) return Error(fmt::format("--address: not a loopback address: '{}'", *value));
      options.address = *value;
    } else if (name == "--idle-timeout" || name == "--message-timeout") {
      const utils::Result<utils::Duration> d = utils::ParseDuration(*value);
      if (!d || d->count() <= 0) return Error(fmt::format("{}: not a positive duration: '{}'", name, *value));
      auto& timeout = name == "--idle-timeout" ? options.idleTimeout : options.messageTimeout;
      // The cast rounds toward zero, so a positive duration below one millisecond would become 0;
      // the lower bound keeps it at 1 ms.
      timeout = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*d));
    } else if (name == "--max-connections") {
      unsigned count = 0;
      const auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), count);
      if (ec != std::errc() || ptr != value->data() + value->size() || count == 0)
        return Error(fmt::format("--max-connections: not a positive number: '{}'", *value));
      options.maxConnections = count;
    } else {
      // Only --max-message-size is left at this point, since unknown names were turned away above.
      const utils::Result<uint64_t> size = utils::ParseByteSize(*value);
      if (!size || *size == 0) return Error(fmt::format("--max-message-size: not a byte size: '{}'", *value));
      options.limits.maxMessageBytes = static_cast<std::size_t>(*size);
    }
  }
  // The two sides are equal when neither directory was given and also when both were.
  if (options.maildir.empty() == options.maildirRoot.empty())
    return Error("give one of --maildir and --maildir-root, try --help");
  return options;
}

}  // namespace mailsink
