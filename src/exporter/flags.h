#pragma once
// The configuration-file option, and the help option's short name.

#include <string>

#include "cli/parser.h"
#include "exporter/config_path.h"

namespace exporter {

struct Flags {
  std::string* configFile = nullptr;  // owned by the parser
};

// Gives --help the short name -h and registers --config (-c), whose default
// is kDefaultConfigFile.
Flags RegisterFlags(cli::Parser& parser);

}  // namespace exporter
