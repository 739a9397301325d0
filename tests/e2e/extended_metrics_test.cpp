// The extended metric set with the real binary: off, the exposition is what
// it always was; on, a probe shows its SMTP steps, its TLS and how the mail
// arrived. Also the per-server TLS policy: STARTTLS required, TLS from the
// first byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>

#include "support/exporter_run.h"
#include "support/http_client.h"
#include "support/pellor_config.h"
#include "support/process.h"
#include "support/smtp_server.h"
#include "support/test_ca.h"

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSteps[] = {"connect", "greeting", "hello", "tls", "auth", "envelope", "data"};

// notAfter of a PEM certificate, as seconds since the Unix epoch.
int64_t NotAfter(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  std::tm tm{};
  const bool ok = cert && ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1;
  X509_free(cert);
  BIO_free(bio);
  EXPECT_TRUE(ok) << "cannot read the certificate's notAfter";
  return ok ? static_cast<int64_t>(timegm(&tm)) : 0;
}

// The exposition without its sample values: what does not depend on timing.
std::vector<std::string> Shape(const std::string& body) {
  std::vector<std::string> lines;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line.starts_with("#") ? line : line.substr(0, line.rfind(' ')));
  return lines;
}

std::string StepSeries(const char* family, const std::string& step) {
  return std::string(family) + "{server=\"a\",step=\"" + step + "\"}";
}

// One exporter probing one server "a" on a scripted SMTP server of its own.
struct ProbeRun {
  explicit ProbeRun(const TestCa& ca) : ca(ca) {
    for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(fs::path(maildir) / sub);
    cfg.port = FreePort();
    cfg.logPath = dir.File("log/exporter.log");
    cfg.interval = "2s";
    cfg.timeout = "10s";
  }

  // `serverExtra`: more keys of the server entry, each line indented by 4.
  void Start(SmtpServerOptions options, const std::string& serverExtra, const std::string& topExtra) {
    smtp = std::make_unique<ScriptedSmtpServer>(std::move(options));
    ProbeServer s;
    s.name = "a";
    s.smtpPort = smtp->port();
    s.maildir = maildir;
    s.extra = serverExtra;
    cfg.servers = {s};
    cfg.extra = topExtra;
    StartServing(dir, cfg, proc, {"SSL_CERT_FILE=" + ca.CaFile()});
  }

  std::string Scrape() { return ScrapeMetrics(cfg.port); }

  std::string ScrapeUntil(const std::function<bool(const std::string&)>& pred) {
    return ScrapeMetricsUntil(cfg.port, *proc, pred);
  }

  std::string ScrapeUntilDelivered() {
    return ScrapeUntil([](const std::string& b) { return SeriesValue(b, Series("mail_deliver_success", "a")) == 1; });
  }

  // Plays the local delivery agent for the first submitted message: writes
  // it into the Maildir behind `header` (the receiving side's trace and
  // Authentication-Results fields), LF line ends, the way the scripted
  // server delivers.
  void DeliverFirstMessageBehind(const std::string& header) {
    ASSERT_TRUE(Eventually([&] { return !smtp->Messages().empty(); })) << proc->Stderr();
    std::string text = "Return-Path: <probe@example.test>\n" + header;
    const std::string data = smtp->Messages().front();
    for (size_t i = 0; i < data.size(); ++i)
      if (!(data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) text += data[i];
    dir.Write("delivered", text);
    fs::rename(dir.File("delivered"), fs::path(maildir) / "new" / "1767225600.M1P1.pellor-test");
  }

  const TestCa& ca;
  TempDir dir;
  std::string maildir = dir.File("Maildir");
  PellorConfig cfg;
  std::unique_ptr<ScriptedSmtpServer> smtp;  // outlives the process under test
  std::unique_ptr<Process> proc;
};

class ExtendedMetrics : public ::testing::Test {
 protected:
  // An MTA that offers STARTTLS with a certificate for 127.0.0.1 that
  // expires before the CA's, and takes AUTH; it delivers unless told not to.
  SmtpServerOptions StartTlsMta(const std::string& maildir) {
    SmtpServerOptions o;
    o.tls = identity;
    o.extensions = {"8BITMIME", "AUTH PLAIN"};
    o.maildir = maildir;
    return o;
  }

  TestCa ca;
  TlsIdentity identity = ca.Issue({"127.0.0.1"}, std::chrono::hours(6));
};

TEST_F(ExtendedMetrics, SwitchedOffTheExpositionIsTheOneWithoutTheKeys) {
  // The same probing twice: once with no new key at all, once with every
  // new key at its off or default value (and an authserv_id, unused).
  ProbeRun plain(ca), off(ca);
  ASSERT_NO_FATAL_FAILURE(plain.Start(StartTlsMta(plain.maildir), "", ""));
  ASSERT_NO_FATAL_FAILURE(off.Start(StartTlsMta(off.maildir), "    tls: starttls\n    authserv_id: mx.example.test\n",
                                    "extended_metrics: false\n"));
  // Before any probe every value is fixed: the bytes must be the same.
  const std::string first = plain.Scrape();
  EXPECT_EQ(off.Scrape(), first);

  // After an encrypted delivery the values differ, the lines do not.
  const std::string delivered = plain.ScrapeUntilDelivered();
  const std::string offDelivered = off.ScrapeUntilDelivered();
  EXPECT_EQ(Shape(offDelivered), Shape(delivered));
  EXPECT_EQ(Shape(delivered), Shape(first));
  EXPECT_THAT(off.smtp->Transcript(), HasSubstr("STARTTLS\r\n"));
  EXPECT_THAT(off.proc->Stderr(), HasSubstr("Server \"a\" sets authserv_id but extended_metrics is off: its "
                                            "Authentication-Results are not read\n"));
  EXPECT_THAT(plain.proc->Stderr(), Not(HasSubstr("authserv_id")));
}

TEST_F(ExtendedMetrics, AStartTlsProbeShowsItsStepsItsTlsAndHowItArrived) {
  ProbeRun run(ca);
  SmtpServerOptions mta = StartTlsMta("");  // the test delivers, with trace fields
  ASSERT_NO_FATAL_FAILURE(run.Start(mta,
                                    "    username: probe\n    password: secret\n    authserv_id: MX.example.test\n",
                                    "extended_metrics: true\n"));
  run.Scrape();
  ASSERT_NO_FATAL_FAILURE(run.DeliverFirstMessageBehind(
      "Authentication-Results: relay.example.test; spf=fail smtp.mailfrom=example.test\n"
      "Received: from relay.example.test by mx.example.test; Thu, 1 Jan 2026 00:00:01 +0000\n"
      "Authentication-Results: mx.example.test (checked here);\n"
      "\tspf=pass smtp.mailfrom=example.test;\n"
      "\tdkim=pass header.d=example.test header.s=\"sel 1\";\n"
      "\tdmarc=pass (p=reject) header.from=example.test\n"
      "Received: from localhost by relay.example.test; Thu, 1 Jan 2026 00:00:00 +0000\n"));
  const std::string body = run.ScrapeUntilDelivered();
  ASSERT_FALSE(body.empty());

  for (const char* step : kSteps) {
    SCOPED_TRACE(step);
    EXPECT_GT(SeriesValue(body, StepSeries("mail_send_step_duration_seconds", step)).value_or(0), 0);
  }
  EXPECT_EQ(Count(body, "mail_send_step_duration_seconds{"), std::size(kSteps));
  EXPECT_THAT(body, Not(HasSubstr("mail_send_failed_step_info{")));

  EXPECT_EQ(SeriesValue(body, Series("mail_tls_cert_expiry_timestamp_seconds", "a")), NotAfter(identity.certPem));
  EXPECT_EQ(SeriesValue(body, Series("mail_tls_used", "a")), 1);
  // The version and cipher the server's side of the handshake reports.
  ASSERT_FALSE(run.smtp->TlsSessions().empty());
  const std::string session = run.smtp->TlsSessions().front();
  const std::string version = session.substr(0, session.find(' ')), cipher = session.substr(session.find(' ') + 1);
  EXPECT_EQ(SeriesValue(body, "mail_tls_info{server=\"a\",version=\"" + version + "\",cipher=\"" + cipher + "\"}"), 1);
  EXPECT_EQ(Count(body, "mail_tls_info{"), 1u);

  EXPECT_EQ(SeriesValue(body, Series("mail_delivery_hops", "a")), 2);
  for (const char* method : {"spf", "dkim", "dmarc"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(
        SeriesValue(body, std::string("mail_auth_result{server=\"a\",method=\"") + method + "\",result=\"pass\"}"), 1);
  }
  EXPECT_EQ(Count(body, "mail_auth_result{"), 3u);  // the relay's "spf=fail" is not taken

  // What is running: the version, the revision of this checkout, the compiler.
  EXPECT_THAT(body,
              ::testing::ContainsRegex("\npellor_build_info\\{version=\"[0-9.]+\",revision=\"([0-9a-f]{12}|unknown)\","
                                       "compiler=\"GNU [0-9.]+\"\\} 1\n"));
}

TEST_F(ExtendedMetrics, RequiredStartTlsNotOfferedFailsTheSendBeforeAuthAndMail) {
  ProbeRun run(ca);
  SmtpServerOptions mta;  // no TLS identity: no STARTTLS offered
  mta.extensions = {"8BITMIME", "AUTH PLAIN"};
  mta.maildir = run.maildir;
  ASSERT_NO_FATAL_FAILURE(
      run.Start(mta, "    tls: require\n    username: probe\n    password: secret\n", "extended_metrics: true\n"));
  run.Scrape();
  const std::string body =
      run.ScrapeUntil([](const std::string& b) { return SeriesValue(b, Series("mail_send_fails_total", "a")) >= 1; });
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(SeriesValue(body, StepSeries("mail_send_failed_step_info", "tls")), 1);
  EXPECT_EQ(Count(body, "mail_send_failed_step_info{"), 1u);
  EXPECT_EQ(SeriesValue(body, Series("mail_deliver_success", "a")), 0);
  for (const char* step : {"connect", "greeting", "hello"})
    EXPECT_GT(SeriesValue(body, StepSeries("mail_send_step_duration_seconds", step)).value_or(0), 0) << step;
  EXPECT_EQ(Count(body, "mail_send_step_duration_seconds{"), 3u);
  // Refused, not downgraded: nothing says the probe went in the clear.
  EXPECT_THAT(body, Not(HasSubstr("mail_tls_used{")));
  EXPECT_TRUE(run.proc->WaitForStderrText(
      "Failed to send mail: smtp: the server does not offer STARTTLS and tls: require is set"))
      << run.proc->Stderr();

  ASSERT_TRUE(run.smtp->WaitForClosedConnections(1));
  const std::string transcript = run.smtp->Transcript();
  EXPECT_THAT(transcript, HasSubstr("EHLO localhost\r\n"));
  EXPECT_THAT(transcript, Not(HasSubstr("AUTH")));
  EXPECT_THAT(transcript, Not(HasSubstr("MAIL FROM")));
  EXPECT_THAT(transcript, Not(HasSubstr("DATA")));
  EXPECT_TRUE(run.smtp->Messages().empty());
}

TEST_F(ExtendedMetrics, ImplicitTlsDeliversOverATlsFromConnectListener) {
  ProbeRun run(ca);
  SmtpServerOptions mta = StartTlsMta(run.maildir);
  mta.implicitTls = true;
  ASSERT_NO_FATAL_FAILURE(run.Start(mta, "    tls: implicit\n", "extended_metrics: true\n"));
  run.Scrape();
  const std::string body = run.ScrapeUntilDelivered();
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(SeriesValue(body, Series("mail_tls_used", "a")), 1);
  EXPECT_EQ(Count(body, "mail_tls_info{server=\"a\",version=\"TLSv1."), 1u);
  EXPECT_EQ(SeriesValue(body, Series("mail_tls_cert_expiry_timestamp_seconds", "a")), NotAfter(identity.certPem));
  // The handshake is the tls step; no AUTH without a user name.
  for (const char* step : {"connect", "tls", "greeting", "hello", "envelope", "data"})
    EXPECT_GT(SeriesValue(body, StepSeries("mail_send_step_duration_seconds", step)).value_or(0), 0) << step;
  EXPECT_EQ(Count(body, "mail_send_step_duration_seconds{"), 6u);
  // The scripted server delivers with no trace fields: no hop, no results.
  EXPECT_EQ(SeriesValue(body, Series("mail_delivery_hops", "a")), 0);
  EXPECT_THAT(body, Not(HasSubstr("mail_auth_result{")));
  EXPECT_THAT(run.smtp->Transcript(), Not(HasSubstr("STARTTLS")));
  EXPECT_FALSE(run.smtp->TlsSessions().empty());
}

TEST_F(ExtendedMetrics, ATlsValueThatNamesNoPolicyEndsTheStart) {
  TempDir dir;
  PellorConfig cfg;
  cfg.port = FreePort();
  cfg.logPath = dir.File("log/exporter.log");
  cfg.interval = "1m";
  ProbeServer s;
  s.name = "mx1";
  s.maildir = dir.File("Maildir");
  s.extra = "    tls: ssl\n";
  cfg.servers = {s};
  dir.Write("pellor.yaml", cfg.Yaml());
  auto proc = StartPellor(dir, cfg.Yaml(), {"--config", dir.File("pellor.yaml")});
  EXPECT_EQ(proc->Wait(), 1);
  EXPECT_THAT(proc->Stderr(), HasSubstr("invalid probe configuration: server \"mx1\": tls must be starttls, require or "
                                        "implicit, got \"ssl\""));
}

}  // namespace
