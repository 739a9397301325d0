#pragma once
// What a probe needs of its server's settings that arrive as text: the TLS
// policy of the submission, the pause after a failed one, the name of the
// IMAP mailbox it is looked for in. Parsed once, when the prober is made,
// instead of on every probe; the text itself stays in the configuration.
//
// Thread-safety: a plain value, read-only once made.

#include <string>

#include "metrics/config.h"
#include "metrics/smtp/client.h"
#include "utils/duration.h"

namespace metrics {

struct ProbePlan {
  // ValidateConfig refuses a `tls` that names no policy; were one to come
  // through, the submission would use STARTTLS, the default.
  smtp::TlsPolicy tlsPolicy = smtp::TlsPolicy::StartTls;
  // Zero when `retry_delay` is empty or does not read as a duration: the
  // failed probe then ends at once.
  utils::Duration retryDelay{0};
  // How log lines name the server's IMAP mailbox; empty without `imap`.
  std::string imapMailboxName;
};

ProbePlan PlanProbes(const ServerConfig& server);

}  // namespace metrics
