/*
 * Registers the shared and the exporter options on one parser, then checks the default and the
 * short form of the config path and the layout of the help text.
 */
#include "exporter/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/flags.h"

TEST(ExporterFlags, ConfigOptionAndHelpShortName) {
  cli::Parser parser("pellor");
  config::RegisterFlags(parser);
  exporter::Flags flags = exporter::RegisterFlags(parser);
  ASSERT_TRUE(parser.TryParse({}).Continue());
  EXPECT_EQ(*flags.configFile, "/etc/varn-exporter/pellor.yaml");
  ASSERT_TRUE(parser.TryParse({"-c", "/tmp/other.yaml"}).Continue());
  EXPECT_EQ(*flags.configFile, "/tmp/other.yaml");

  cli::ParseOutcome help = parser.TryParse({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  // The options in the order the program registers them.
  std::vector<std::string> order = {"usage: pellor [<flags>]", "Flags:",     "-h, --help",
                                    "-s, --scrape_uri=",       "--insecure", "-c, --config="};
  size_t at = 0;
  for (const std::string& part : order) {
    // Each search starts where the previous part was found, so a part that stands only before it
    // counts as missing.
    at = help.err.find(part, at);
    ASSERT_NE(at, std::string::npos) << part << " missing or out of order in\n" << help.err;
  }
}
