/*
 * Runs a reload as a chain of load, validate and apply, where the first stage to fail supplies the
 * error and the later ones are skipped. The mutex spans the whole chain with its log line and
 * metric, so outcomes are recorded in the order the reloads ran. The background path goes through
 * the same function and adds a thread and a catch for what escapes it.
 */
#include "metrics/reloader.h"

#include <exception>

#include "async/spawn.h"
#include "logger/logger.h"
#include "metrics/config_loader.h"
#include "metrics/config_validate.h"

namespace metrics {

namespace {
constexpr const char* kReloadRefused = "Failed to reload config: ";
}

Reloader::Reloader(Collector& collector, std::string path, ReloadMetrics* metrics)
    : collector_(collector), path_(std::move(path)), metrics_(metrics) {}

utils::Error Reloader::Reload() {
  std::lock_guard lock(mu_);
  utils::Error refused;
  utils::Result<Config> loaded = loadConfig(path_);
  if (!loaded) {
    refused = utils::Error(std::string(kLoadFailed) + loaded.error().Text());
  } else if (utils::Error invalid = ValidateConfig(*loaded)) {
    refused = invalid;
  } else if (utils::Result<ConfigDiff> applied = collector_.Apply(*loaded); !applied) {
    refused = utils::Error(std::string(kReloadRefused) + applied.error().Text());
  } else {
    logger::Infof("Reloaded the probe configuration: {} servers, {} added, {} removed, {} changed, {} unchanged",
                  loaded->Servers.size(), applied->Count(ConfigDiff::Kind::Added), applied->removed.size(),
                  applied->Count(ConfigDiff::Kind::Changed), applied->Count(ConfigDiff::Kind::Unchanged));
  }
  if (refused) logger::Errorf("{}", refused.Text());
  // An empty error tests false, so this records success exactly when the configuration was
  // applied.
  if (metrics_) metrics_->Record(!refused);
  return refused;
}

void Reloader::ReloadInBackground(std::function<void(const utils::Error&)> done) {
  pool_.Post("reload", [this, done = std::move(done)] {
    utils::Error result;
    try {
      result = Reload();
    } catch (...) {
      // A bug (or memory exhaustion) ends this reload, not the service.
      result = async::EscapedExceptionError("reload", "reload", std::current_exception());
    }
    // Called outside the try and after Reload has released mu_, so `done` may itself call Reload
    // without deadlock.
    if (done) done(result);
  });
}

}  // namespace metrics
