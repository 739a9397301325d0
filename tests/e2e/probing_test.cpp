// Probing with the real binary: a probe submitted to a local SMTP server,
// found in the Maildir it delivers to, and what the scrapes and the log show
// for delivered, late and refused probes and for the mail monitor.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/exporter_run.h"
#include "support/http_client.h"
#include "support/pellor_config.h"
#include "support/process.h"
#include "support/smtp_server.h"

using namespace testsupport;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

constexpr const char* kHost = "127.0.0.1";

double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The token of a submitted probe, taken from its subject line.
std::string TokenOf(const std::string& message) {
  std::smatch m;
  return std::regex_search(message, m, std::regex("Subject: Mail Probe ([A-Za-z0-9]{40})\r\n")) ? m[1].str() : "";
}

class Probing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before start-up: only a Maildir that exists then is watched.
    for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(fs::path(maildir) / sub);
    cfg.port = FreePort();
    cfg.logPath = dir.File("log/exporter.log");
    cfg.interval = "1s";
  }

  void StartSmtp(SmtpServerOptions options = {}) {
    options.maildir = maildir;
    smtp = std::make_unique<ScriptedSmtpServer>(std::move(options));
  }

  // One probed server "a" on the SMTP server (or on a port nobody listens on).
  void AddServer(const std::string& extra = "") {
    ProbeServer s;
    s.name = "a";
    s.smtpPort = smtp ? smtp->port() : FreePort();
    s.maildir = maildir;
    s.extra = extra;
    cfg.servers.push_back(s);
  }

  void Start() { StartServing(dir, cfg, proc); }

  std::string Scrape() { return ScrapeMetrics(cfg.port); }

  // Scrapes until `pred` holds for the body; returns that body (empty on time-out).
  std::string ScrapeUntil(const std::function<bool(const std::string&)>& pred) {
    return ScrapeMetricsUntil(cfg.port, *proc, pred);
  }

  bool NewFileHolds(const std::string& token) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(maildir) / "new", ec))
      if (ReadFile(e.path()).find(token) != std::string::npos) return true;
    return false;
  }

  // Puts a complete file into the Maildir directory at once, as a rename
  // does, so the monitor never reads it half written.
  fs::path Drop(const std::string& name, const std::string& content) const {
    dir.Write(name, content);
    fs::path target = fs::path(maildir) / name;
    fs::rename(dir.File(name), target);
    return target;
  }

  TempDir dir;
  std::string maildir = dir.File("Maildir");
  PellorConfig cfg;
  std::unique_ptr<ScriptedSmtpServer> smtp;  // outlives the process under test
  std::unique_ptr<Process> proc;
};

// --- delivered ---------------------------------------------------------------

struct DeliveredCase {
  const char* name;
  bool disableDeletion;
};
void PrintTo(const DeliveredCase& c, std::ostream* os) { *os << c.name; }

class Delivered : public Probing, public ::testing::WithParamInterface<DeliveredCase> {};

TEST_P(Delivered, RecordsTheProbeAndHandlesItsFile) {
  // Four seconds apart, the first delivery (found about a second after its
  // submission) is seen long before the second probe changes the figures,
  // even on a loaded machine.
  cfg.interval = "4s";
  if (GetParam().disableDeletion) cfg.extra = "disable_deletion: true\n";
  StartSmtp();
  AddServer();
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string first = Scrape();  // starts the probing
  EXPECT_EQ(SeriesValue(first, Series("mail_deliver_success", "a")), 0);

  const std::string body =
      ScrapeUntil([](const std::string& b) { return SeriesValue(b, Series("mail_deliver_success", "a")) == 1; });
  ASSERT_FALSE(body.empty());
  const double send = SeriesValue(body, Series("mail_last_send_duration_seconds", "a")).value_or(-1);
  const double deliver = SeriesValue(body, Series("mail_last_deliver_duration_seconds", "a")).value_or(-1);
  EXPECT_GT(send, 0);
  EXPECT_GE(deliver, send);  // both counted from the start of the submission
  EXPECT_NEAR(SeriesValue(body, Series("mail_last_deliver_time", "a")).value_or(0), NowSeconds(), 60);
  // The initial observation of 0 and the probe's.
  EXPECT_EQ(SeriesValue(body, Series("mail_send_durations_seconds_count", "a")), 2);
  EXPECT_EQ(SeriesValue(body, Series("mail_deliver_durations_seconds_count", "a")), 2);
  EXPECT_EQ(SeriesValue(body, Series("mail_send_durations_seconds_sum", "a")), send);
  EXPECT_EQ(SeriesValue(body, Series("mail_deliver_durations_seconds_sum", "a")), deliver);
  EXPECT_EQ(SeriesValue(body, Series("mail_send_fails_total", "a")), 0);
  EXPECT_EQ(SeriesValue(body, Series("mail_late_mails_total", "a")), 0);

  // What went over the wire: the probe message, ended by the data stream.
  ASSERT_FALSE(smtp->Messages().empty());
  const std::string message = smtp->Messages().front();
  EXPECT_TRUE(std::regex_match(message, std::regex("From: probe@example\\.test\r\nTo: probe@example\\.test\r\n"
                                                   "Subject: Mail Probe [A-Za-z0-9]{40}\r\n\r\n"
                                                   "Probe sent at [0-9]{19}\r\n")))
      << message;
  const std::string transcript = smtp->Transcript();
  EXPECT_THAT(transcript, HasSubstr("EHLO localhost\r\n"));
  EXPECT_THAT(transcript, HasSubstr("MAIL FROM:<probe@example.test> BODY=8BITMIME SMTPUTF8\r\n"));
  EXPECT_THAT(transcript, HasSubstr("RCPT TO:<probe@example.test>\r\n"));

  // The file is removed before the delivery is reported, so this needs no wait.
  const std::string token = TokenOf(message);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(NewFileHolds(token), GetParam().disableDeletion);

  EXPECT_TRUE(proc->WaitForStderrText("Mail delivered successfully for config: a")) << proc->Stderr();
  const std::string err = proc->Stderr();
  EXPECT_THAT(err, HasSubstr("Starting probe for config: a"));
  EXPECT_THAT(err, HasSubstr("Mail sent successfully for config: a"));
  EXPECT_THAT(err, HasSubstr("Checking maildir: " + maildir + ", token: " + token + ", files: ["));
}

INSTANTIATE_TEST_SUITE_P(Deletion, Delivered,
                         ::testing::Values(DeliveredCase{"FileRemoved", false}, DeliveredCase{"FileKept", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- late --------------------------------------------------------------------

TEST_F(Probing, LateMailIsCountedAndStillRemovedWhenItArrives) {
  cfg.timeout = "1s";
  SmtpServerOptions options;
  options.deliveryDelay = std::chrono::milliseconds(2500);
  StartSmtp(options);
  AddServer();
  ASSERT_NO_FATAL_FAILURE(Start());
  Scrape();

  const std::string body = ScrapeUntil(
      [](const std::string& b) { return SeriesValue(b, Series("mail_late_mails_total", "a")).value_or(0) >= 1; });
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(SeriesValue(body, Series("mail_deliver_success", "a")), 0);
  EXPECT_GE(SeriesValue(body, Series("mail_send_durations_seconds_count", "a")), 2);
  // No delivery recorded: only the initial observation.
  EXPECT_EQ(SeriesValue(body, Series("mail_deliver_durations_seconds_count", "a")), 1);
  EXPECT_EQ(SeriesValue(body, Series("mail_last_deliver_duration_seconds", "a")), 0);
  EXPECT_TRUE(proc->WaitForStderrText("Mail delivery timed out for config: a")) << proc->Stderr();

  // The first probe's poller lists its file once it has arrived (the first
  // delivery of all, so any file it lists means it is there); then the file
  // must go. Later probes' files come and go beside it.
  ASSERT_FALSE(smtp->Messages().empty());
  const std::string token = TokenOf(smtp->Messages().front());
  ASSERT_FALSE(token.empty());
  const std::string listedNonEmpty = "token: " + token + ", files: [/";
  EXPECT_TRUE(Eventually([&] {
    return proc->Stderr().find(listedNonEmpty) != std::string::npos && !NewFileHolds(token);
  })) << proc->Stderr();
}

// --- refused submission ------------------------------------------------------

struct RefusedCase {
  const char* name;
  bool listening;  // an SMTP server that refuses MAIL, or no server at all
  const char* serverExtra;
  bool counted;  // every failure at once; else only runs of max_retries
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public Probing, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, CountsOrOnlyLogsTheFailure) {
  const RefusedCase& c = GetParam();
  if (c.listening) {
    SmtpServerOptions options;
    options.script = {{"", "220 test ESMTP"}, {"EHLO .*", "250 test"}, {"MAIL FROM:.*", "550 5.7.1 sender refused"}};
    StartSmtp(options);
  }
  AddServer(c.serverExtra);
  ASSERT_NO_FATAL_FAILURE(Start());
  Scrape();

  const std::string failed = c.listening ? "Failed to send mail: 550 5.7.1 sender refused" : "Failed to send mail: ";
  ASSERT_TRUE(proc->WaitForStderrText(failed)) << proc->Stderr();
  std::string body;
  if (c.counted) {
    body = ScrapeUntil(
        [](const std::string& b) { return SeriesValue(b, Series("mail_send_fails_total", "a")).value_or(0) >= 1; });
  } else {
    // max_retries 2: a lone failure is only logged, and each run of two in
    // a row counts once. Every failure the scrape shows was logged before
    // it, but the reader of the process's stderr may still be behind: the
    // lines are waited for.
    body = ScrapeUntil(
        [](const std::string& b) { return SeriesValue(b, Series("mail_send_fails_total", "a")).value_or(0) >= 1; });
    const double counted = SeriesValue(body, Series("mail_send_fails_total", "a")).value_or(0);
    EXPECT_TRUE(Eventually([&] { return static_cast<double>(Count(proc->Stderr(), failed)) >= 2 * counted; }))
        << proc->Stderr();
  }
  EXPECT_EQ(SeriesValue(body, Series("mail_deliver_success", "a")), 0);
  EXPECT_EQ(SeriesValue(body, Series("mail_send_durations_seconds_count", "a")), 1);
  EXPECT_THAT(proc->Stderr(), ::testing::Not(HasSubstr("Mail sent successfully")));
}

INSTANTIATE_TEST_SUITE_P(Submission, Refused,
                         ::testing::Values(RefusedCase{"MailRefusedCounted", true, "", true},
                                           RefusedCase{"MailRefusedWithRetries", true, "    max_retries: 2\n", false},
                                           RefusedCase{"NobodyListeningCounted", false, "    max_retries: 1\n", true},
                                           RefusedCase{"NobodyListeningWithRetries", false,
                                                       "    max_retries: 2\n    retry_delay: 10ms\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- mail monitor ------------------------------------------------------------

TEST_F(Probing, MonitorCreditsFilesCarryingTheProbeFields) {
  cfg.interval = "1h";  // no probes of its own meanwhile
  AddServer();
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(SeriesValue(Scrape(), Series("mail_last_deliver_time", "V")), std::nullopt);

  // Events are handled in order: once the second file is dealt with, so is the first.
  const fs::path plain = Drop("plain.eml", "X-Config-Name: W\nSubject: no token\n\nhello\n");
  const fs::path probe = Drop("probe.eml", "x-probe-token: anything\nX-Config-Name: V\n\nhello\n");

  const std::string body = ScrapeUntil(
      [](const std::string& b) { return SeriesValue(b, Series("mail_last_deliver_time", "V")).has_value(); });
  EXPECT_NEAR(SeriesValue(body, Series("mail_last_deliver_time", "V")).value_or(0), NowSeconds(), 60);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(probe); }));
  EXPECT_TRUE(fs::exists(plain));
  EXPECT_EQ(SeriesValue(Scrape(), Series("mail_last_deliver_time", "W")), std::nullopt);
  EXPECT_EQ(SeriesValue(body, Series("mail_last_deliver_time", "a")), 0);
}

// --- one-time start ----------------------------------------------------------

TEST_F(Probing, ConcurrentFirstScrapesStartTheCollectorOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::vector<std::thread> scrapers;
  std::vector<int> statuses(8);
  for (int& status : statuses) scrapers.emplace_back([&] { status = HttpGet(kHost, cfg.port, "/metrics").status; });
  for (auto& t : scrapers) t.join();
  EXPECT_THAT(statuses, ::testing::Each(200));
  Scrape();

  // Stopped first, so every line it wrote has been read.
  proc->Signal(SIGTERM);
  ASSERT_EQ(proc->Wait(), 0);
  EXPECT_EQ(Count(proc->Stderr(), "Starting collector with interval 1s\n"), 1u) << proc->Stderr();
}

}  // namespace
