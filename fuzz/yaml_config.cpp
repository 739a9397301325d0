// The configuration file, through the three readings made of it at start-up:
// the probe configuration (and the check main makes of it), the common
// configuration and the scrape settings. A broken or hostile file must end
// in a clear error or in defaults, never in a crash or a hang; and a probe
// configuration that fails leaves nothing half-read behind.

#include <memory>
#include <string>

#include "config/settings.h"
#include "exporter/config_loader.h"
#include "fuzz_support.h"
#include "logger/logger.h"
#include "metrics/config_loader.h"
#include "metrics/config_validate.h"

namespace {

// The common-configuration reading logs what it passes over; the lines are
// of no interest here and would only slow the run.
struct Discard : logger::Output {
  utils::Error Write(std::string_view) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (logger::Init(std::make_shared<Discard>(), "error"), true);
  (void)quiet;
  const std::string& path = fuzz::ScratchFile(std::string_view(reinterpret_cast<const char*>(data), size));

  const utils::Result<metrics::Config> probe = metrics::loadConfig(path);
  if (probe) {
    (void)metrics::ValidateConfig(*probe);
  } else {
    const std::string& why = probe.error().Text();
    FUZZ_CHECK(why.starts_with("error parsing config: yaml: ") || why.starts_with("error reading config: "));
    // The same file, the same verdict.
    const utils::Result<metrics::Config> again = metrics::loadConfig(path);
    FUZZ_CHECK(!again && again.error().Text() == why);
  }

  exporter::Config common = exporter::DefaultConfig();
  exporter::LoadCommonConfig(path, common);

  config::Settings settings;
  if (utils::Error err = exporter::Unpack(path, settings))
    FUZZ_CHECK(err.Text() == "EOF" || err.Text().starts_with("yaml: "));
  return 0;
}
