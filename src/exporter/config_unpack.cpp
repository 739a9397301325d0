/*
 * Reads the scrape settings and sorts failures into three outcomes. A path that stat can't reach
 * is logged and counts as success with `settings` untouched, a file that won't open is logged and
 * returned, and a read or decoding error goes back to the caller without a log line here.
 */
#include <sys/stat.h>

#include "exporter/config_loader.h"
#include "logger/logger.h"
#include "utils/yaml/decode.h"
#include "utils/yaml/file.h"

namespace exporter {
namespace {

namespace yaml = utils::yaml;

yaml::Bindings SettingsFields(config::Settings& settings) {
  return {{"scrape_uri", &settings.ScrapeUri}, {"insecure", &settings.Insecure}};
}

}  // namespace

utils::Error Unpack(const std::string& path, config::Settings& settings) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    logger::Errorf("{} file not found", path);
    logger::Debugf("Use default config");
    return {};
  }
  yaml::FileText file = yaml::ReadFile(path);
  if (!file.opened) {
    logger::Errorf("Failed to open config file: {}", file.error.Text());
    return file.error;
  }
  if (file.error) return file.error;
  yaml::RecordTarget root{"config.Settings", [&settings] { return SettingsFields(settings); }};
  return yaml::Decode(file.text, root, yaml::WhenEmpty::Eof);
}

}  // namespace exporter
