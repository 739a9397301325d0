#pragma once
// The extended metric set, kept only with `extended_metrics: true`: where a
// submission's time went, the TLS it used, and how the delivered probe
// arrived. Without the key none of it exists, so the exposition stays the
// eight families of metric_set.h. Names, help texts and labels are written
// here and nowhere else.
//
// Every series is per server, and each family shows the last probe that
// could tell: a probe that did not get as far as a fact leaves the fact of
// an earlier probe in place, a probe that saw it is absent removes it.
//
// Thread-safety: the vectors lock internally; probers of different servers
// record and scrapes collect at the same time.

#include <optional>
#include <string_view>

#include "metrics/message/arrival_facts.h"
#include "metrics/smtp/send_report.h"
#include "prom/collector.h"
#include "prom/gauge_vec.h"
#include "prom/labeled_gauge_vec.h"

namespace metrics {

struct ExtendedMetrics final : prom::Collector {
  ExtendedMetrics();
  ExtendedMetrics(const ExtendedMetrics&) = delete;
  ExtendedMetrics& operator=(const ExtendedMetrics&) = delete;

  prom::LabeledGaugeVec stepDuration;  // server, step
  prom::LabeledGaugeVec failedStep;    // server, step
  prom::LabeledGaugeVec certExpiry;    // server
  prom::LabeledGaugeVec tlsInfo;       // server, version, cipher
  prom::GaugeVec tlsUsed;              // server
  prom::LabeledGaugeVec deliveryHops;  // server
  prom::LabeledGaugeVec authResult;    // server, method, result

  // What one submission of `server` saw, delivered or failed:
  // - the steps taken, each with its duration; steps not taken lose theirs;
  // - on failure, the failed step, in place of the server's earlier one;
  // - encrypted: TLS used 1, version and cipher, the certificate's expiry;
  //   in the clear (the dialogue got past EHLO without TLS): TLS used 0,
  //   version, cipher and expiry removed; a submission that ended before
  //   that, or failed in its TLS step, changes none of the TLS facts.
  // False when a vector refused the server's name.
  bool RecordSubmission(std::string_view server, const smtp::SendReport& report);

  // How the delivered probe of `server` arrived: its hops, and its
  // authentication results in place of the earlier ones (none when the
  // message carried none for the configured id). nullopt, when its header
  // block could not be read, removes both: nothing is known of this one.
  // False when a vector refused the server's name.
  bool RecordArrival(std::string_view server, const std::optional<message::ArrivalFacts>& facts);

  // Removes every series of `server`: it is no longer configured.
  void DeleteSeries(std::string_view server);

  // Hands over every series, in field order.
  void Collect(prom::MetricSink& sink) override;
};

}  // namespace metrics
