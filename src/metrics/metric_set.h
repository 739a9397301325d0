#pragma once
// The probe metric set: the eight vectors through which the probes publish
// what they saw, one series per configured server in each. Their names, help
// texts, types and bucket bounds are written here and nowhere else; the
// service, its tests and its benchmarks all build them from this record.
//
// Thread-safety: the vectors lock internally, so probers, the mail monitor
// and scrapes may update and collect them at the same time.

#include <string_view>

#include "prom/collector.h"
#include "prom/counter_vec.h"
#include "prom/gauge_vec.h"
#include "prom/histogram_vec.h"

namespace metrics {

// The one variable label of every vector.
inline constexpr const char* kServerLabel = "server";

// The vectors, in the order they are handed over. Not copyable: the vectors
// live where the record was made.
struct Metrics final : prom::Collector {
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  prom::GaugeVec deliverSuccess;
  prom::CounterVec sendFailures;
  prom::GaugeVec lastSendDuration;
  prom::HistogramVec sendDurationHist;
  prom::GaugeVec lastDeliverDuration;
  prom::HistogramVec deliverDurationHist;
  prom::GaugeVec lastDeliverTime;
  prom::CounterVec lateMails;
  // Not one of the eight: it has series only for the servers that search
  // junk folders (InitJunkSeries), and without any it is not shown at all.
  prom::CounterVec junkDeliveries;

  // Gives `server` its series in every vector, in field order: 0 in the
  // gauges and counters, one observation of 0 in the histograms. False when
  // a vector refuses the name (not valid UTF-8); the vectors after it are
  // then left alone.
  bool InitSeries(std::string_view server);
  // Gives `server` its series, at 0, in junkDeliveries.
  bool InitJunkSeries(std::string_view server) { return junkDeliveries.Add(server, 0); }

  // Removes every series of `server`, junkDeliveries' too: the server is no
  // longer configured.
  void DeleteSeries(std::string_view server);

  // Hands over every series of the eight vectors, in field order, then
  // those of junkDeliveries.
  void Collect(prom::MetricSink& sink) override;
};

}  // namespace metrics
