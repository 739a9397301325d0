#pragma once
// The command-line options that bound what HTTP clients may hold: how many
// connections are served at once and how much memory their answers and
// request heads may take.

#include <cstddef>
#include <cstdint>
#include <string>

#include "cli/parser.h"
#include "utils/result.h"

namespace server {

inline constexpr int64_t kDefaultMaxConnections = 2048;
inline constexpr const char* kDefaultMemoryBudget = "64MiB";

// Values owned by the parser; filled when it parses. Null (a parser without
// these options, as in tests): the defaults.
struct HttpFlags {
  int64_t* maxConnections = nullptr;
  std::string* memoryBudget = nullptr;   // a byte size
  std::string* webConfigFile = nullptr;  // empty: plain HTTP, no authentication
};

// Registers --http_max_connections (2048), --http_memory_budget (64MiB) and
// --web.config.file (none).
HttpFlags RegisterHttpFlags(cli::Parser& parser);

// The memory budget in bytes, or an error naming the option.
utils::Result<uint64_t> MemoryBudgetBytes(const HttpFlags& flags);

// Descriptors kept for probing (SMTP and IMAP connections, Maildir files,
// the log) that HTTP connections may not take: a quarter of the limit, at
// least kProbeDescriptorReserve.
inline constexpr uint64_t kProbeDescriptorReserve = 256;
uint64_t ProbeDescriptorReserve(uint64_t descriptorLimit);

// The connections served at once: the option's value, or fewer when the
// descriptor limit less the reserve is lower (at least 1). Errors name the
// option when its value is not positive.
utils::Result<size_t> ConnectionCap(const HttpFlags& flags, uint64_t descriptorLimit);

}  // namespace server
