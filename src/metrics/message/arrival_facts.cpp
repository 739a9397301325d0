#include "metrics/message/arrival_facts.h"

#include <algorithm>
#include <array>
#include <limits>

namespace metrics::message {
namespace {

constexpr std::array<std::string_view, 3> kReportedMethods = {"spf", "dkim", "dmarc"};

// The results registered for these methods (and SPF's older "hardfail").
// Anything else is dropped: each result becomes a series, and a receiving
// host writing words of its own must not grow their number without bound.
constexpr std::array<std::string_view, 9> kKnownResults = {"none",   "pass",      "fail",      "softfail", "neutral",
                                                           "policy", "temperror", "permerror", "hardfail"};

bool reported(const AuthResult& r) {
  return std::find(kReportedMethods.begin(), kReportedMethods.end(), r.method) != kReportedMethods.end() &&
         std::find(kKnownResults.begin(), kKnownResults.end(), r.result) != kKnownResults.end();
}

}  // namespace

ArrivalFactsReader::ArrivalFactsReader(std::string authservId)
    : authservId_(std::move(authservId)), fields_([this](const HeaderField& field) { take(field); }) {}

void ArrivalFactsReader::take(const HeaderField& field) {
  if (EqualsIgnoringCase(field.name, "Received")) {
    // Saturates: a header block of billions of lines must not overflow it.
    if (facts_.hops < std::numeric_limits<int>::max()) ++facts_.hops;
    return;
  }
  if (authservId_.empty() || authFieldSeen_ || !EqualsIgnoringCase(field.name, "Authentication-Results")) return;
  AuthenticationResults parsed = parseAuthenticationResults(field.value);
  if (parsed.authservId.empty() || !EqualsIgnoringCase(parsed.authservId, authservId_)) return;
  authFieldSeen_ = true;
  if (field.cut || !parsed.results) return;
  for (AuthResult& r : *parsed.results)
    if (reported(r) && std::find(facts_.auth.begin(), facts_.auth.end(), r) == facts_.auth.end())
      facts_.auth.push_back(std::move(r));
}

bool ArrivalFactsReader::Feed(std::string_view bytes) { return fields_.Feed(bytes); }

std::optional<ArrivalFacts> ArrivalFactsReader::Finish() {
  if (!fields_.Finish()) return std::nullopt;
  return facts_;
}

std::optional<ArrivalFacts> parseArrivalFacts(std::string_view message, std::string_view authservId) {
  ArrivalFactsReader reader{std::string(authservId)};
  reader.Feed(message);
  return reader.Finish();
}

}  // namespace metrics::message
