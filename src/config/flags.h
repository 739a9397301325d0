#pragma once
// The command-line options of the scrape settings.

#include <string>

#include "cli/parser.h"

namespace config {

// Values owned by the parser; filled when it parses.
struct Flags {
  std::string* scrapeUri = nullptr;
  bool* insecure = nullptr;
};

// Registers --scrape_uri (-s) and --insecure.
Flags RegisterFlags(cli::Parser& parser);

}  // namespace config
