/*
 * Registers two options on the caller's parser and returns pointers into it, so the parser must
 * outlive them.
 */
#include "config/flags.h"

namespace config {

Flags RegisterFlags(cli::Parser& parser) {
  Flags flags;
  flags.scrapeUri = parser.Text("scrape_uri", 's', "Scrape URI");
  flags.insecure = parser.Switch("insecure", 0, "Ignore server certificate if using https, Default: false.");
  return flags;
}

}  // namespace config
