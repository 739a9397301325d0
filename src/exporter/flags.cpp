/*
 * Registers the command-line options; the parser must outlive the returned Flags, which point into
 * it.
 */
#include "exporter/flags.h"

namespace exporter {

Flags RegisterFlags(cli::Parser& parser) {
  parser.SetShort("help", 'h');
  Flags flags;
  flags.configFile = parser.Text("config", 'c', "Configuration file", kDefaultConfigFile);
  return flags;
}

}  // namespace exporter
