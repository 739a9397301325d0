#pragma once
// The steps every process test of the probing takes: write the probe
// configuration, start the real binary on it, scrape its metrics page.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/pellor_config.h"
#include "support/process.h"

namespace testsupport {

// Writes `cfg` to dir/pellor.yaml, starts the binary on it (also at the
// fixed path) with `env` added, and waits until it answers /healthz. Not
// answering is a fatal failure: call it inside ASSERT_NO_FATAL_FAILURE.
void StartServing(const TempDir& dir, const PellorConfig& cfg, std::unique_ptr<Process>& proc,
                  std::vector<std::string> env = {});

// One scrape of /metrics on 127.0.0.1:`port`; a failure unless answered 200.
std::string ScrapeMetrics(int port);

// Scrapes until `pred` holds for the body and returns that body; at the
// time-out, "" and a failure showing the last body and `proc`'s stderr.
std::string ScrapeMetricsUntil(int port, const Process& proc, const std::function<bool(const std::string&)>& pred,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace testsupport
