#pragma once
// The eight vectors of the mail probe collector, built the way the collector
// builds them (names, help texts, bucket bounds, initial series), so tests
// and benchmarks measure the shapes the service really serves.

#include <string_view>

#include "prom/buckets.h"
#include "prom/counter_vec.h"
#include "prom/gauge_vec.h"
#include "prom/histogram_vec.h"
#include "prom/registry.h"

namespace promtest {

struct ProbeFamilies {
  prom::GaugeVec deliverSuccess{"mail_deliver_success", "Successful mail delivery status", "server"};
  prom::CounterVec sendFailures{"mail_send_fails_total", "Total failed send attempts", "server"};
  prom::GaugeVec lastSendDuration{"mail_last_send_duration_seconds", "Duration of the last successful mail send",
                                  "server"};
  prom::HistogramVec sendDurationHist{"mail_send_durations_seconds", "Histogram of mail send durations", "server",
                                      prom::ExponentialBuckets(0.1, 2, 10)};
  prom::GaugeVec lastDeliverDuration{"mail_last_deliver_duration_seconds",
                                     "Duration of the last successful mail delivery", "server"};
  prom::HistogramVec deliverDurationHist{"mail_deliver_durations_seconds", "Histogram of mail delivery durations",
                                         "server", prom::LinearBuckets(0.1, 0.5, 10)};
  prom::GaugeVec lastDeliverTime{"mail_last_deliver_time", "Timestamp of last successful delivery", "server"};
  prom::CounterVec lateMails{"mail_late_mails_total", "Total late delivered mails", "server"};

  // The series a configured server starts with.
  void Init(std::string_view server) {
    deliverSuccess.Set(server, 0);
    sendFailures.Add(server, 0);
    lastSendDuration.Set(server, 0);
    sendDurationHist.Observe(server, 0);
    lastDeliverDuration.Set(server, 0);
    deliverDurationHist.Observe(server, 0);
    lastDeliverTime.Set(server, 0);
    lateMails.Add(server, 0);
  }

  void RegisterInto(prom::Registry& registry) {
    registry.Register(deliverSuccess);
    registry.Register(sendFailures);
    registry.Register(lastSendDuration);
    registry.Register(sendDurationHist);
    registry.Register(lastDeliverDuration);
    registry.Register(deliverDurationHist);
    registry.Register(lastDeliverTime);
    registry.Register(lateMails);
  }
};

}  // namespace promtest
