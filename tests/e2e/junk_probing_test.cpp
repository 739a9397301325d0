// Probes that land in a Maildir++ junk folder, with the real binary: counted
// as delivered, and as delivered to junk.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/exporter_run.h"
#include "support/http_client.h"
#include "support/pellor_config.h"
#include "support/process.h"
#include "support/smtp_server.h"

using namespace testsupport;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

class JunkProbing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"tmp", "new", "cur", ".Junk/tmp", ".Junk/new", ".Junk/cur"})
      fs::create_directories(fs::path(maildir) / sub);
    cfg.port = FreePort();
    cfg.logPath = dir.File("log/exporter.log");
    // The first probe comes an interval after the first scrape, the second
    // long after the first is found.
    cfg.interval = "4s";
  }

  // One server "a" whose probes the scripted server files into `deliverTo`.
  void Start(const std::string& deliverTo, const std::string& extra) {
    SmtpServerOptions options;
    options.maildir = deliverTo;
    smtp = std::make_unique<ScriptedSmtpServer>(std::move(options));
    ProbeServer s;
    s.name = "a";
    s.smtpPort = smtp->port();
    s.maildir = maildir;
    s.extra = extra;
    cfg.servers.push_back(s);
    StartServing(dir, cfg, proc);
  }

  std::string Scrape() { return ScrapeMetrics(cfg.port); }

  TempDir dir;
  std::string maildir = dir.File("Maildir");
  PellorConfig cfg;
  std::unique_ptr<ScriptedSmtpServer> smtp;  // outlives the process under test
  std::unique_ptr<Process> proc;
};

TEST_F(JunkProbing, AProbeFoundInAJunkFolderIsDeliveredAndCountedAsJunk) {
  ASSERT_NO_FATAL_FAILURE(Start(maildir + "/.Junk", "    junk_folders: [.Junk]\n"));
  const std::string first = Scrape();  // starts the probing
  EXPECT_EQ(SeriesValue(first, Series("mail_junk_deliveries_total", "a")), 0);
  EXPECT_THAT(first, HasSubstr("# HELP mail_junk_deliveries_total Total number of probe mails found in a junk "
                               "folder\n# TYPE mail_junk_deliveries_total counter\n"));

  ASSERT_TRUE(proc->WaitForStderrText("Mail delivered to junk folder .Junk for config: a")) << proc->Stderr();
  const std::string body = Scrape();
  EXPECT_EQ(SeriesValue(body, Series("mail_deliver_success", "a")), 1);
  EXPECT_EQ(SeriesValue(body, Series("mail_junk_deliveries_total", "a")), 1);
  EXPECT_EQ(SeriesValue(body, Series("mail_late_mails_total", "a")), 0);
  EXPECT_GT(SeriesValue(body, Series("mail_last_deliver_duration_seconds", "a")).value_or(0), 0);

  // Delivered first, then where to.
  const std::string err = proc->Stderr();
  const size_t delivered = err.find("Mail delivered successfully for config: a");
  ASSERT_NE(delivered, std::string::npos);
  EXPECT_GT(err.find("Mail delivered to junk folder .Junk for config: a"), delivered);
  EXPECT_THAT(err, HasSubstr("Checking maildir: " + maildir + "/.Junk, token: "));
  // The file is removed before the delivery is reported.
  for (const char* sub : {"new", ".Junk/new", ".Junk/cur"}) EXPECT_TRUE(fs::is_empty(fs::path(maildir) / sub)) << sub;
}

TEST_F(JunkProbing, WithoutJunkFoldersThereIsNoJunkFamily) {
  ASSERT_NO_FATAL_FAILURE(Start(maildir, ""));
  Scrape();
  ASSERT_TRUE(proc->WaitForStderrText("Mail delivered successfully for config: a")) << proc->Stderr();
  const std::string body = Scrape();
  EXPECT_EQ(SeriesValue(body, Series("mail_deliver_success", "a")), 1);
  EXPECT_THAT(body, ::testing::Not(HasSubstr("mail_junk_deliveries_total")));
  EXPECT_THAT(proc->Stderr(), ::testing::Not(HasSubstr("junk folder")));
}

}  // namespace
