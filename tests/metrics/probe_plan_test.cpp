/*
 * Checks how PlanProbes turns a server's text settings into typed values: the TLS policy, the
 * pause between retries and a printable name for the IMAP mailbox.
 */
#include "metrics/probe_plan.h"

#include <gtest/gtest.h>

#include <chrono>

namespace metrics {
namespace {

using namespace std::chrono_literals;

TEST(ProbePlan, ReadsTheTextSettingsAsTheProbesUsedTo) {
  struct Case {
    const char* tls;
    const char* retryDelay;
    smtp::TlsPolicy policy;
    utils::Duration delay;
  } cases[] = {
      {"", "", smtp::TlsPolicy::StartTls, 0s},
      {"starttls", "5s", smtp::TlsPolicy::StartTls, 5s},
      {"require", "1m30s", smtp::TlsPolicy::Require, 90s},
      {"implicit", "250ms", smtp::TlsPolicy::Implicit, 250ms},
      // Text that does not read: STARTTLS and no pause, as before.
      {"sometimes", "soon", smtp::TlsPolicy::StartTls, 0s},
  };
  // An unreadable setting raises no error but falls back to the same values as an empty one:
  // "sometimes" and "soon" give StartTls and 0s.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tls) + " / " + c.retryDelay);
    ServerConfig server;
    server.Tls = c.tls;
    server.Retrydelay = c.retryDelay;
    const ProbePlan plan = PlanProbes(server);
    EXPECT_EQ(plan.tlsPolicy, c.policy);
    EXPECT_EQ(plan.retryDelay, c.delay);
    // No Imap is configured in these rows, so there is no mailbox to name.
    EXPECT_EQ(plan.imapMailboxName, "");
  }
}

TEST(ProbePlan, NamesTheImapMailboxWithoutItsPassword) {
  ServerConfig server;
  server.Imap = ImapConfig{
      .Host = "imap.example.com", .Port = 993, .Tls = "", .Username = "probe", .Password = "s3cret", .Folder = "INBOX"};
  // Built as user@host:port/folder; comparing the whole string also proves that the password
  // appears nowhere in it.
  EXPECT_EQ(PlanProbes(server).imapMailboxName, "IMAP mailbox probe@imap.example.com:993/INBOX");
}

}  // namespace
}  // namespace metrics
