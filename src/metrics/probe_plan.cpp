/*
 * Turns a server's textual settings into typed values, putting a default in place of text that
 * does not parse instead of failing.
 */
#include "metrics/probe_plan.h"

#include "metrics/imap_mailboxes.h"

namespace metrics {

ProbePlan PlanProbes(const ServerConfig& server) {
  ProbePlan plan;
  plan.tlsPolicy = ParseTlsPolicy(server.Tls).value_or(smtp::TlsPolicy::StartTls);
  plan.retryDelay = utils::ParseDuration(server.Retrydelay).value_or(utils::Duration::zero());
  if (server.Imap) plan.imapMailboxName = ImapMailboxName(ImapSettingsOf(*server.Imap));
  return plan;
}

}  // namespace metrics
