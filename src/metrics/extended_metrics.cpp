#include "metrics/extended_metrics.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "metrics/metric_set.h"
#include "utils/utf8.h"

namespace metrics {

namespace {

using Entries = std::vector<prom::LabeledGaugeVec::Entry>;

constexpr smtp::Step kSteps[] = {smtp::Step::Connect, smtp::Step::Greeting, smtp::Step::Hello, smtp::Step::Tls,
                                 smtp::Step::Auth,    smtp::Step::Envelope, smtp::Step::Data};

// One series per step taken. A step the client went through twice (a
// HELO after a refused EHLO, say) shows the time spent in it altogether.
Entries stepEntries(const smtp::SendReport& report) {
  std::array<std::optional<std::chrono::nanoseconds>, std::size(kSteps)> spent;
  for (const auto& [step, duration] : report.steps) {
    auto& slot = spent[static_cast<size_t>(step)];
    slot = slot.value_or(std::chrono::nanoseconds::zero()) + duration;
  }
  Entries entries;
  for (smtp::Step step : kSteps)
    if (const auto& d = spent[static_cast<size_t>(step)])
      entries.push_back({{smtp::StepName(step)}, std::chrono::duration<double>(*d).count()});
  return entries;
}

// Whether the dialogue got past the point where it would have turned to
// TLS, without TLS. A submission that failed in its TLS step (a handshake
// refused, STARTTLS required but not offered) did not go in the clear.
bool wentInTheClear(const smtp::SendReport& report) {
  if (report.tls || report.failedStep == smtp::Step::Tls) return false;
  return std::any_of(report.steps.begin(), report.steps.end(),
                     [](const auto& taken) { return taken.first == smtp::Step::Hello; });
}

}  // namespace

ExtendedMetrics::ExtendedMetrics()
    : stepDuration("mail_send_step_duration_seconds",
                   "Duration of each step of the last probe's SMTP dialogue: connect, greeting, hello, tls, auth, "
                   "envelope, data; a step the probe did not take has no series",
                   {kServerLabel, "step"}),
      failedStep("mail_send_failed_step_info", "Step of the SMTP dialogue at which the last failed send failed",
                 {kServerLabel, "step"}),
      certExpiry("mail_tls_cert_expiry_timestamp_seconds",
                 "Earliest expiry (notAfter) in the certificate chain verified by the last encrypted probe, as a "
                 "Unix time",
                 {kServerLabel}),
      tlsInfo("mail_tls_info", "TLS version and cipher of the last probe's encrypted connection",
              {kServerLabel, "version", "cipher"}),
      tlsUsed("mail_tls_used", "Whether the last probe's SMTP connection was encrypted (1) or in the clear (0)",
              kServerLabel),
      deliveryHops("mail_delivery_hops", "Number of Received header fields of the last delivered probe",
                   {kServerLabel}),
      authResult("mail_auth_result",
                 "SPF, DKIM and DMARC results of the last delivered probe, from the topmost Authentication-Results "
                 "field written by the configured authserv_id",
                 {kServerLabel, "method", "result"}) {}

bool ExtendedMetrics::RecordSubmission(std::string_view server, const smtp::SendReport& report) {
  bool ok = stepDuration.ReplaceSeriesOf(server, stepEntries(report));
  if (report.failedStep) {
    const Entries failed = {{{smtp::StepName(*report.failedStep)}, 1}};
    ok = failedStep.ReplaceSeriesOf(server, failed) && ok;
  }
  if (report.tls) {
    ok = tlsUsed.Set(server, 1) && ok;
    // The library's names are plain ASCII; anything else would be refused
    // as a label value, and an empty value says as much as a wrong one.
    const auto printable = [](const std::string& s) { return utils::ValidUtf8(s) ? s : std::string(); };
    const std::string version = printable(report.tls->version), cipher = printable(report.tls->cipher);
    const Entries info = {{{version, cipher}, 1}};
    ok = tlsInfo.ReplaceSeriesOf(server, info) && ok;
    if (report.tls->certNotAfter)
      ok = certExpiry.Set({server}, static_cast<double>(*report.tls->certNotAfter)) && ok;
    else
      certExpiry.DeleteSeriesOf(server);
  } else if (wentInTheClear(report)) {
    ok = tlsUsed.Set(server, 0) && ok;
    tlsInfo.DeleteSeriesOf(server);
    certExpiry.DeleteSeriesOf(server);
  }
  return ok;
}

bool ExtendedMetrics::RecordArrival(std::string_view server, const std::optional<message::ArrivalFacts>& facts) {
  if (!facts) {
    deliveryHops.DeleteSeriesOf(server);
    authResult.DeleteSeriesOf(server);
    return true;
  }
  bool ok = deliveryHops.Set({server}, facts->hops);
  // Methods and results come from the message: one that is not valid UTF-8
  // can't be a label value and is left out, not the whole set.
  Entries results;
  for (const message::AuthResult& r : facts->auth)
    if (utils::ValidUtf8(r.method) && utils::ValidUtf8(r.result)) results.push_back({{r.method, r.result}, 1});
  return authResult.ReplaceSeriesOf(server, results) && ok;
}

void ExtendedMetrics::DeleteSeries(std::string_view server) {
  for (prom::LabeledGaugeVec* vector : {&stepDuration, &failedStep, &certExpiry, &tlsInfo, &deliveryHops, &authResult})
    vector->DeleteSeriesOf(server);
  tlsUsed.Delete(server);
}

void ExtendedMetrics::Collect(prom::MetricSink& sink) {
  stepDuration.Collect(sink);
  failedStep.Collect(sink);
  certExpiry.Collect(sink);
  tlsInfo.Collect(sink);
  tlsUsed.Collect(sink);
  deliveryHops.Collect(sink);
  authResult.Collect(sink);
}

}  // namespace metrics
