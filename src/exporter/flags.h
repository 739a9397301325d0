#pragma once
// The configuration-file option, and the help option's short name.

#include <string>

#include "cli/parser.h"

namespace exporter {

// The default of --config: the same file the probe configuration always comes from.
inline constexpr const char* kDefaultConfigFile = "/etc/varn-exporter/pellor.yaml";

struct Flags {
  std::string* configFile = nullptr;  // owned by the parser
};

// Gives --help the short name -h and registers --config (-c).
Flags RegisterFlags(cli::Parser& parser);

}  // namespace exporter
