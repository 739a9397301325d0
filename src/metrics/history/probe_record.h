#pragma once
// What the status pages show of one probe: plain data, filled by the prober
// (and, for a late probe found afterwards, by its poller or the mail
// monitor), read by the pages. Every text in it came from outside (server
// replies, file names, header values) and is shown escaped; none holds a
// password: replies are masked before they get here, the AUTH command is
// kept without its payload.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace metrics::history {

// Replies, commands and error texts are cut at this many bytes (then "..."
// follows): a probe record stays small whatever a server sends.
inline constexpr size_t kMaxShownText = 512;

// `text` cut at kMaxShownText bytes, at a character boundary, with "..." after
// it when something was cut.
std::string Shown(std::string text);

enum class Outcome { Running, Delivered, Late, FailedSend };

// "running", "delivered", "late", "failed_send".
const char* OutcomeName(Outcome outcome);

// One command of the dialogue and the server's reply to it.
struct Exchange {
  std::string command{};  // empty for a reply nobody asked for (greeting, end of data)
  int code = 0;           // 0: no reply was read (the step's error says why)
  std::string reply{};    // lines joined by "\n"

  bool operator==(const Exchange&) const = default;
};

// One step of the SMTP dialogue (smtp::StepName).
struct StepRecord {
  std::string name{};
  std::optional<double> seconds{};  // none for the step that failed
  std::vector<Exchange> exchanges{};

  bool operator==(const StepRecord&) const = default;
};

struct TlsRecord {
  std::string version{};
  std::string cipher{};
  std::optional<int64_t> certNotAfter{};  // Unix seconds

  bool operator==(const TlsRecord&) const = default;
};

// Where and when a probe turned up.
struct FoundRecord {
  int64_t atMs = 0;  // Unix milliseconds
  // A Maildir file's full path, or, over IMAP, the folder's name.
  std::string where{};
  bool imap = false;
  std::string junkFolder{};  // as configured; empty when found where probes are delivered
  bool removed = false;
  std::string by{};  // "poller" or "mail monitor"

  bool operator==(const FoundRecord&) const = default;
};

struct AuthRecord {
  std::string method{};
  std::string result{};

  bool operator==(const AuthRecord&) const = default;
};

struct ProbeRecord {
  uint64_t id = 0;
  int64_t startMs = 0;  // Unix milliseconds
  std::string token{};
  Outcome outcome = Outcome::Running;
  // A failed submission that did not count as a failed send (max_retries).
  bool failureCounted = true;
  std::string error{};  // why the submission failed
  std::optional<double> sendSeconds{};
  std::optional<double> deliverySeconds{};
  std::vector<StepRecord> steps{};
  std::optional<TlsRecord> tls{};
  std::optional<FoundRecord> found{};  // in time
  // With extended_metrics, read from a Maildir: Received: fields and the
  // receiving host's authentication results.
  std::optional<int> hops{};
  std::vector<AuthRecord> auth{};
  // A late probe: found after its time-out, or given up on.
  std::optional<FoundRecord> foundLater{};
  bool givenUp = false;

  bool operator==(const ProbeRecord&) const = default;
};

}  // namespace metrics::history
