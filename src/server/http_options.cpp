/*
 * Declares the options that limit what HTTP clients may hold and turns their parsed values into
 * usable numbers. RegisterHttpFlags runs before the parser parses; MemoryBudgetBytes and
 * ConnectionCap read through the pointers it returned, so they belong after parsing. A null
 * pointer selects the default, and a bad value yields an error naming the option.
 */
#include "server/http_options.h"

#include <fmt/format.h>

#include <algorithm>

#include "utils/byte_size.h"

namespace server {

HttpFlags RegisterHttpFlags(cli::Parser& parser) {
  HttpFlags flags;
  flags.maxConnections =
      parser.Integer("http_max_connections", 0,
                     "HTTP connections served at once; more wait in the listen backlog (also bounded by the "
                     "descriptor limit less a reserve for probing)",
                     std::to_string(kDefaultMaxConnections));
  flags.memoryBudget = parser.Text("http_memory_budget", 0,
                                   "memory that HTTP answers being written and large request heads may hold; "
                                   "beyond it slow clients are cut and scrapes wait or get 503",
                                   kDefaultMemoryBudget);
  flags.webConfigFile = parser.Text("web.config.file", 0,
                                    "web configuration file: TLS, basic auth and extra headers of the HTTP "
                                    "endpoint (none: plain HTTP, open to all)",
                                    "");
  return flags;
}

utils::Result<uint64_t> MemoryBudgetBytes(const HttpFlags& flags) {
  const std::string text = flags.memoryBudget ? *flags.memoryBudget : kDefaultMemoryBudget;
  utils::Result<uint64_t> bytes = utils::ParseByteSize(text);
  if (!bytes) return utils::Error(fmt::format("invalid --http_memory_budget \"{}\": {}", text, bytes.error().Text()));
  // Parsing well is not enough: a budget of zero is refused here.
  if (*bytes == 0) return utils::Error(fmt::format("invalid --http_memory_budget \"{}\": it must be positive", text));
  return bytes;
}

uint64_t ProbeDescriptorReserve(uint64_t descriptorLimit) {
  // Limits up to 1024 get the floor of 256; a limit of 4096 reserves 1024.
  return std::max(kProbeDescriptorReserve, descriptorLimit / 4);
}

utils::Result<size_t> ConnectionCap(const HttpFlags& flags, uint64_t descriptorLimit) {
  const int64_t wanted = flags.maxConnections ? *flags.maxConnections : kDefaultMaxConnections;
  // Must precede the cast to unsigned below, which would turn -1 into a huge count.
  if (wanted <= 0) return utils::Error(fmt::format("invalid --http_max_connections {}: it must be positive", wanted));
  const uint64_t reserve = ProbeDescriptorReserve(descriptorLimit);
  // Compared before subtracting because the unsigned difference would wrap: a limit of 200
  // reserves 256 and leaves room for 1. With 1024 the room is 768, which cuts the default 2048 to
  // 768.
  const uint64_t room = descriptorLimit > reserve ? descriptorLimit - reserve : 1;
  return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(wanted), room));
}

}  // namespace server
