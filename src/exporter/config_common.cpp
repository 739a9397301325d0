/*
 * Fills a Config from YAML text and logs failures instead of returning them. LoadCommonConfig
 * reads the whole file first, then decodes it straight into the caller's object through the
 * bindings of CommonFields, which nests LogFields under the `log` key. Whatever the object held
 * before the call serves as the default for absent keys.
 */
#include "exporter/config_loader.h"
#include "logger/logger.h"
#include "utils/yaml/decode.h"
#include "utils/yaml/file.h"

namespace exporter {
namespace {

namespace yaml = utils::yaml;

// The bindings point into `log` itself, so it must stay alive until decoding is done.
yaml::Bindings LogFields(logger::Config& log) {
  return {{"level", &log.Level}, {"log_path", &log.LogPath}, {"max_size", &log.MaxSize}, {"max_age", &log.MaxAge}};
}

yaml::Bindings CommonFields(Config& config) {
  return {yaml::Record("log", "logger.Config", config.Logging, LogFields),
          {"address", &config.Address},
          {"port", &config.Port},
          {"metricsPath", &config.MetricsPath}};
}

}  // namespace

Config DefaultConfig() { return Config{}; }

void LoadCommonConfig(const std::string& path, Config& config) {
  yaml::FileText file = yaml::ReadFile(path);
  if (file.error) {
    logger::Errorf("Failed to read config file: {}", file.error.Text());
    logger::Infof("Use default config");
    return;
  }
  yaml::RecordTarget root{"exporter.Config", [&config] { return CommonFields(config); }};
  if (utils::Error err = yaml::Decode(file.text, root, yaml::WhenEmpty::NothingSet)) {
    logger::Errorf("Failed to parse config file: {}", err.Text());
    logger::Infof("Use default config");
    return;
  }
  logger::Infof("Loaded config file from: {}", path);
  logger::Infof("CommonConfig file loaded");
}

}  // namespace exporter
