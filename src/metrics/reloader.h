#pragma once
// Reloading the probe configuration while the service runs (SIGHUP, or
// POST /-/reload): read it again from its fixed path with the loader and the
// checks of the start, then put it in force (Collector::Apply). A file that
// can't be read, isn't YAML, fails the checks or changes a key that needs a
// restart is refused as a whole: the configuration in force stays, the
// error is logged at error level with the text the start would have ended
// with, and the service goes on.
//
// Reloads run one at a time: one asked for while another runs waits for it
// to end, then reads the file again itself, so the last one asked for always
// sees the last edit.
//
// Thread-safety: Reload and ReloadInBackground may be called from any thread.

#include <functional>
#include <mutex>
#include <string>

#include "async/lane_pool.h"
#include "metrics/collector.h"
#include "metrics/reload_metrics.h"
#include "utils/error.h"

namespace metrics {

class Reloader {
 public:
  // `collector` and `metrics` (null without `extended_metrics`) must outlive
  // the reloader. `path`: where the configuration is read from.
  Reloader(Collector& collector, std::string path, ReloadMetrics* metrics);
  Reloader(const Reloader&) = delete;
  Reloader& operator=(const Reloader&) = delete;

  // Reloads now, in this thread, after any reload under way; gives why it
  // was refused, if it was.
  utils::Error Reload();

  // Reload on a thread of the reloader's own (reading a file is blocking
  // work, never done on an io thread), then `done` there with its result.
  // Returns at once.
  void ReloadInBackground(std::function<void(const utils::Error&)> done);

 private:
  Collector& collector_;
  const std::string path_;
  ReloadMetrics* const metrics_;
  std::mutex mu_;  // one reload at a time
  async::LanePool pool_{{.coreThreads = 1, .maxThreads = 1}};
};

}  // namespace metrics
