#pragma once
// What one submission saw besides its outcome: how long each step of the
// dialogue took, which step failed, and the TLS the connection ended up with.
// Filled by SendMail for every probe; published only when the operator asks
// for the extended metrics.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/net/tls_facts.h"

namespace metrics::smtp {

enum class Step { Connect, Greeting, Hello, Tls, Auth, Envelope, Data };

// The label value of a step: "connect", "greeting", "hello", "tls", "auth",
// "envelope", "data".
constexpr std::string_view StepName(Step step) {
  switch (step) {
    case Step::Connect: return "connect";
    case Step::Greeting: return "greeting";
    case Step::Hello: return "hello";
    case Step::Tls: return "tls";
    case Step::Auth: return "auth";
    case Step::Envelope: return "envelope";
    case Step::Data: return "data";
  }
  return "";
}

// The TLS facts are the network layer's; the report only carries them.
using net::TlsFacts;

struct SendReport {
  // The steps completed, in the order taken, with their wall-clock duration.
  // A step not taken (no STARTTLS, no AUTH) has no entry.
  std::vector<std::pair<Step, std::chrono::nanoseconds>> steps;
  // The step that failed, when the submission failed.
  std::optional<Step> failedStep;
  // Set when the connection was encrypted (STARTTLS or implicit TLS).
  std::optional<TlsFacts> tls;
};

}  // namespace metrics::smtp
