#pragma once
// What the prober hands the status pages (history/probe_record.h), made from
// what the submission and the delivery poller reported. Pure.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics/delivery/channel.h"
#include "metrics/history/probe_record.h"
#include "metrics/smtp/send_report.h"

namespace metrics {

// Milliseconds since the Unix epoch.
int64_t UnixMs(std::chrono::system_clock::time_point t);

// The steps of a submission in the order taken, each with its duration (none
// for the failed one) and the commands and replies it held, texts cut
// (history::Shown).
std::vector<history::StepRecord> StepRecords(const smtp::SendReport& report);

// The TLS of the submission; none in the clear.
std::optional<history::TlsRecord> TlsRecordOf(const smtp::SendReport& report);

// Where and when (`atMs`) a poller found the probe.
history::FoundRecord FoundByPoller(const delivery::DetectionTime& detected, int64_t atMs);

// How the delivered probe arrived, when the poller read it.
void TakeArrival(const std::optional<message::ArrivalFacts>& arrival, history::ProbeRecord& record);

}  // namespace metrics
