#include "metrics/metric_set.h"

#include "prom/buckets.h"

namespace metrics {

namespace {

// The one place that walks the eight vectors, in field order. Stops at the
// first vector for which `visit` gives false, and says whether it got through.
template <typename Visit>
bool forEachVector(Metrics& m, Visit&& visit) {
  return visit(m.deliverSuccess) && visit(m.sendFailures) && visit(m.lastSendDuration) && visit(m.sendDurationHist) &&
         visit(m.lastDeliverDuration) && visit(m.deliverDurationHist) && visit(m.lastDeliverTime) && visit(m.lateMails);
}

// The first value of a series, by vector type.
bool initial(prom::GaugeVec& v, std::string_view server) { return v.Set(server, 0); }
bool initial(prom::CounterVec& v, std::string_view server) { return v.Add(server, 0); }
bool initial(prom::HistogramVec& v, std::string_view server) { return v.Observe(server, 0); }

}  // namespace

Metrics::Metrics()
    : deliverSuccess("mail_deliver_success", "Successful mail delivery status", kServerLabel),
      sendFailures("mail_send_fails_total", "Total failed send attempts", kServerLabel),
      lastSendDuration("mail_last_send_duration_seconds", "Duration of the last successful mail send", kServerLabel),
      sendDurationHist("mail_send_durations_seconds", "Histogram of mail send durations", kServerLabel,
                       prom::ExponentialBuckets(0.1, 2, 10)),
      lastDeliverDuration("mail_last_deliver_duration_seconds", "Duration of the last successful mail delivery",
                          kServerLabel),
      deliverDurationHist("mail_deliver_durations_seconds", "Histogram of mail delivery durations", kServerLabel,
                          prom::LinearBuckets(0.1, 0.5, 10)),
      lastDeliverTime("mail_last_deliver_time", "Timestamp of last successful delivery", kServerLabel),
      lateMails("mail_late_mails_total", "Total late delivered mails", kServerLabel),
      junkDeliveries("mail_junk_deliveries_total", "Total number of probe mails found in a junk folder", kServerLabel) {
}

bool Metrics::InitSeries(std::string_view server) {
  return forEachVector(*this, [&](auto& vector) { return initial(vector, server); });
}

void Metrics::DeleteSeries(std::string_view server) {
  forEachVector(*this, [&](auto& vector) {
    vector.Delete(server);
    return true;
  });
  junkDeliveries.Delete(server);
}

void Metrics::Collect(prom::MetricSink& sink) {
  forEachVector(*this, [&](prom::Collector& vector) {
    vector.Collect(sink);
    return true;
  });
  // A vector without series hands over nothing, not even its family.
  junkDeliveries.Collect(sink);
}

}  // namespace metrics
