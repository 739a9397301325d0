#pragma once
// What one submission saw besides its outcome: how long each step of the
// dialogue took, which step failed, the TLS the connection ended up with and
// what was said. Filled by SendMail when asked; published in the extended
// metrics and on the status pages.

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

// One command the client sent and the server's reply to it.
struct Exchange {
  Step step = Step::Connect;  // the step it belongs to
  // As sent, but with the password's forms masked and the AUTH payload
  // left out; empty for a reply nobody asked for (greeting, end of data).
  std::string command{};
  int code = 0;         // 0: no reply was read
  std::string reply{};  // its lines joined by "\n", the password's forms masked
};

struct SendReport {
  // The steps completed, in the order taken, with their wall-clock duration.
  // A step not taken (no STARTTLS, no AUTH) has no entry.
  std::vector<std::pair<Step, std::chrono::nanoseconds>> steps;
  // The step that failed, when the submission failed.
  std::optional<Step> failedStep;
  // Set when the connection was encrypted (STARTTLS or implicit TLS).
  std::optional<TlsFacts> tls;
  // Every command and reply, in order.
  std::vector<Exchange> exchanges{};
};

}  // namespace metrics::smtp
