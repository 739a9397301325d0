// Probes whose delivery is looked for over IMAP, with the real binary and a
// private Dovecot: the scripted SMTP server accepts each probe and delivers
// it straight into one of Dovecot's folders, as the receiving side's
// delivery agent would. Skipped when Dovecot is not installed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/dovecot.h"
#include "support/exporter_run.h"
#include "support/http_client.h"
#include "support/pellor_config.h"
#include "support/process.h"
#include "support/smtp_server.h"
#include "support/test_ca.h"

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kHost = "127.0.0.1";

// A YAML double-quoted scalar.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

double Value(const std::string& body, const std::string& family) {
  return SeriesValue(body, Series(family, "a")).value_or(-1);
}

class ImapProbing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Dovecot::Installed())
      GTEST_SKIP() << Dovecot::Binary() << " is missing: install Debian's dovecot-imapd (scripts/install-deps does)";
    dovecot = std::make_unique<Dovecot>(ca);
    cfg.port = FreePort();
    cfg.logPath = dir.File("log/exporter.log");
    cfg.interval = "2s";
    cfg.timeout = "10s";
  }

  // The imap block for the private Dovecot over TLS from the first byte.
  std::string ImapBlock(const std::string& password) const {
    return "    imap:\n      host: 127.0.0.1\n      port: " + std::to_string(dovecot->ImapsPort()) +
           "\n      username: " + dovecot->Options().user + "\n      password: " + Quoted(password) + "\n";
  }

  // Starts pellor probing server "a", whose probes the SMTP server delivers
  // into Dovecot's `folder`, and scrapes once, which starts the probing.
  void Start(const std::string& folder, const std::string& serverExtra, const std::string& topExtra = "") {
    SmtpServerOptions mta;
    mta.maildir = dovecot->FolderPath(folder);
    smtp = std::make_unique<ScriptedSmtpServer>(std::move(mta));
    ProbeServer s;
    s.name = "a";
    s.smtpPort = smtp->port();
    s.extra = serverExtra;
    cfg.servers = {s};
    cfg.extra = topExtra;
    ASSERT_NO_FATAL_FAILURE(StartServing(dir, cfg, proc, {"SSL_CERT_FILE=" + ca.CaFile()}));
    Scrape();
  }

  std::string Scrape() { return ScrapeMetrics(cfg.port); }

  std::string ScrapeUntil(const std::function<bool(const std::string&)>& pred,
                          std::chrono::milliseconds timeout = 30s) {
    const std::string body = ScrapeMetricsUntil(cfg.port, *proc, pred, timeout);
    if (body.empty()) ADD_FAILURE() << "dovecot:\n" << dovecot->Log();
    return body;
  }

  static bool Delivered(const std::string& body) { return Value(body, "mail_deliver_success") == 1; }

  // Whether the first probe the SMTP server delivered is still in the
  // folder (in new/, or in cur/ with flags after its name).
  bool FirstProbeIn(const std::string& folder) const {
    for (const std::string& name : dovecot->Messages(folder))
      if (name.find("Q1.pellor-test") != std::string::npos) return true;
    return false;
  }

  TestCa ca;
  TempDir dir;
  std::unique_ptr<Dovecot> dovecot;
  PellorConfig cfg;
  std::unique_ptr<ScriptedSmtpServer> smtp;  // outlives the process under test
  std::unique_ptr<Process> proc;
};

TEST_F(ImapProbing, AProbeFoundInTheMailboxIsDeliveredAndRemoved) {
  ASSERT_NO_FATAL_FAILURE(Start("INBOX", ImapBlock(dovecot->Options().password)));
  const std::string body = ScrapeUntil(Delivered);
  ASSERT_FALSE(body.empty());
  EXPECT_GT(Value(body, "mail_last_send_duration_seconds"), 0);
  EXPECT_GT(Value(body, "mail_last_deliver_duration_seconds"), 0);
  EXPECT_EQ(Value(body, "mail_late_mails_total"), 0);
  EXPECT_THAT(body, Not(HasSubstr("mail_junk_deliveries_total")));
  EXPECT_TRUE(proc->WaitForStderrText("Mail delivered successfully for config: a")) << proc->Stderr();
  // Expunged before the detection was reported.
  EXPECT_FALSE(FirstProbeIn("INBOX"));
  EXPECT_THAT(proc->Stderr(), Not(HasSubstr(dovecot->Options().password)));
}

TEST_F(ImapProbing, WithDeletionDisabledTheProbeStays) {
  ASSERT_NO_FATAL_FAILURE(Start("INBOX", ImapBlock(dovecot->Options().password), "disable_deletion: true\n"));
  ASSERT_FALSE(ScrapeUntil(Delivered).empty());
  EXPECT_TRUE(FirstProbeIn("INBOX"));
}

TEST_F(ImapProbing, AProbeInAJunkFolderIsDeliveredAndCountedAsJunk) {
  ASSERT_NO_FATAL_FAILURE(Start("Junk", ImapBlock(dovecot->Options().password) + "    junk_folders: [Junk]\n"));
  const std::string body = ScrapeUntil(Delivered);
  ASSERT_FALSE(body.empty());
  EXPECT_GT(Value(body, "mail_last_deliver_duration_seconds"), 0);
  EXPECT_GE(Value(body, "mail_junk_deliveries_total"), 1);
  EXPECT_TRUE(proc->WaitForStderrText("Mail delivered to junk folder Junk for config: a")) << proc->Stderr();
  EXPECT_FALSE(FirstProbeIn("Junk"));
}

TEST_F(ImapProbing, AWrongPasswordIsALateOutcomeWithAClearLineAndTheServiceGoesOn) {
  const std::string wrong = "wr0ng-Pa55word";
  cfg.timeout = "2s";
  ASSERT_NO_FATAL_FAILURE(Start("INBOX", ImapBlock(wrong)));
  const std::string body = ScrapeUntil([](const std::string& b) { return Value(b, "mail_late_mails_total") >= 1; });
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(Value(body, "mail_deliver_success"), 0);
  EXPECT_EQ(Value(body, "mail_send_fails_total"), 0);
  EXPECT_TRUE(proc->WaitForStderrText("Mail delivery timed out for config: a")) << proc->Stderr();
  const std::string mailbox = "IMAP mailbox " + dovecot->Options().user +
                              "@127.0.0.1:" + std::to_string(dovecot->ImapsPort()) +
                              "/INBOX (config: a): imap: LOGIN refused";
  EXPECT_TRUE(proc->WaitForStderrText(mailbox)) << proc->Stderr();
  // Said once while the failure lasts, not once per attempt.
  EXPECT_EQ(Count(proc->Stderr(), mailbox), 1u) << proc->Stderr();
  EXPECT_THAT(proc->Stderr(), Not(HasSubstr(wrong)));
  EXPECT_EQ(Scrape().empty(), false);
  EXPECT_EQ(HttpGet(kHost, cfg.port, "/healthz").status, 200);
}

TEST_F(ImapProbing, ProbesFailWhileTheImapServerIsDownAndSucceedOnceItIsBack) {
  cfg.timeout = "3s";
  ASSERT_NO_FATAL_FAILURE(Start("INBOX", ImapBlock(dovecot->Options().password)));
  ASSERT_FALSE(ScrapeUntil(Delivered).empty());

  dovecot->Stop();
  std::string body = ScrapeUntil([](const std::string& b) {
    return Value(b, "mail_deliver_success") == 0 && Value(b, "mail_late_mails_total") >= 1;
  });
  ASSERT_FALSE(body.empty());
  const double late = Value(body, "mail_late_mails_total");
  EXPECT_TRUE(proc->WaitForStderr([&](const std::string& err) {
    return InOrder(err, {"Mail delivered successfully for config: a", "IMAP mailbox ",
                         "(config: a): imap: ", "Mail delivery timed out for config: a"});
  })) << proc->Stderr();

  dovecot->Start();  // the same ports: pellor's configuration still names them
  const size_t deliveredBefore = Count(proc->Stderr(), "Mail delivered successfully for config: a");
  body = ScrapeUntil(Delivered, 90s);  // the session may be backing off for up to a minute
  ASSERT_FALSE(body.empty());
  EXPECT_GT(Count(proc->Stderr(), "Mail delivered successfully for config: a"), deliveredBefore);
  EXPECT_GE(Value(body, "mail_late_mails_total"), late);
}

}  // namespace
