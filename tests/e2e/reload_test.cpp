// Reloading the probe configuration of the real binary: by SIGHUP and by
// POST /-/reload, what the scrapes show before and after, what a refused
// file leaves in force, and reloads under scrape and probe load.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/exporter_run.h"
#include "support/http_client.h"
#include "support/pellor_config.h"
#include "support/process.h"
#include "support/smtp_server.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Starts the exporter binary against a scripted SMTP sink, replaces the configuration file it
// reads, triggers a reload, and judges the outcome from the log, the HTTP reply and the scrapes.
// The fixture shares one configuration, one sink and one process between its helpers. StartSmtp
// must come before Server, which reads the sink's port, and the process must run before Rewrite,
// whose path goes through its pid. A SIGHUP gives no answer, so those tests wait for a log line
// before they scrape, while the POST tests go by the reply.
constexpr const char* kHost = "127.0.0.1";

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.port = FreePort();
    cfg.logPath = dir.File("log/exporter.log");
    cfg.interval = "1s";
    cfg.timeout = "1s";
  }

  // The SMTP sink: it keeps every message, and delivers them into
  // `maildir` unless that is empty.
  void StartSmtp(const std::string& maildir = "") {
    SmtpServerOptions options;
    options.maildir = maildir;
    smtp = std::make_unique<ScriptedSmtpServer>(std::move(options));
  }

  // A server on the SMTP sink, with a Maildir made now: its own, or `maildir`.
  ProbeServer Server(const std::string& name, const std::string& extra = "", const std::string& maildir = "") {
    ProbeServer s;
    s.name = name;
    s.smtpPort = smtp->port();
    s.to = name + "@example.test";  // tells its probes apart at the sink
    s.maildir = maildir.empty() ? dir.File("Maildir-" + name) : maildir;
    // Existing directories are left alone, so a second Server("stays") with the same arguments
    // yields an identical entry over the same Maildir. The tests rely on this to describe an
    // unchanged server in a new configuration.
    for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(fs::path(s.maildir) / sub);
    s.extra = extra;
    return s;
  }

  // Replaces the file at the fixed path, as the binary's mount namespace
  // sees it, in one rename.
  void Rewrite(const PellorConfig& next) { RewriteRaw(next.Yaml()); }
  void RewriteRaw(const std::string& yaml) {
    // /proc/<pid>/root shows the file system as that process sees it. The same path opened
    // directly would name the test's own /etc, not the mounted one.
    const std::string at = "/proc/" + std::to_string(proc->Pid()) + "/root/etc/varn-exporter/";
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // closed before the rename. As both names are in one directory, a reader gets either the old
    // file or the new one, whole.
    std::ofstream(at + "pellor.yaml.new") << yaml;
    fs::rename(at + "pellor.yaml.new", at + "pellor.yaml");
  }

  // Searches the whole log on each try, so a text that was already logged matches at once. To wait
  // for a further occurrence, poll LogCount instead.
  bool LogHas(const std::string& text) const {
    return Eventually([&] { return ReadFile(cfg.logPath).find(text) != std::string::npos; });
  }
  size_t LogCount(const std::string& text) const { return Count(ReadFile(cfg.logPath), text); }

  std::string ScrapeUntil(const std::function<bool(const std::string&)>& pred) {
    return ScrapeMetricsUntil(cfg.port, *proc, pred);
  }

  TempDir dir;
  PellorConfig cfg;
  std::unique_ptr<ScriptedSmtpServer> smtp;  // outlives the process under test
  // Declared last so that it is destroyed first, while the sink, the configuration and the
  // directory still exist.
  std::unique_ptr<Process> proc;
};

// Tests for the presence of the series, whatever its value: a server whose last delivery failed
// with 0 still counts as there.
bool Has(const std::string& body, const std::string& server) {
  return SeriesValue(body, Series("mail_deliver_success", server)).has_value();
}

TEST_F(Reload, SighupAddsRemovesAndChangesServersAndALateProbeOfARemovedOneIsStillRemoved) {
  StartSmtp();  // nothing delivered: every probe times out
  cfg.servers = {Server("stays"), Server("changes"), Server("goes")};
  ASSERT_NO_FATAL_FAILURE(StartServing(dir, cfg, proc));
  ScrapeMetrics(cfg.port);  // starts probing
  // By now "goes" has sent at least one probe and given up on it, so the sink holds a message that
  // can be delivered late.
  ASSERT_TRUE(proc->WaitForStderrText("Mail delivery timed out for config: goes"));
  const std::string before = ScrapeMetrics(cfg.port);
  // Serves as the floor for the check after the reload: the changed server's send count has to
  // carry over, not start again.
  const double changedSends = *SeriesValue(before, Series("mail_send_durations_seconds_count", "changes"));

  // The sink keeps what it gets: the probe "goes" sent, delivered by hand
  // once the server is gone.
  std::string goneProbe;
  // No break, so the last matching message is kept if "goes" has probed more than once.
  for (const std::string& m : smtp->Messages())
    if (m.find("To: goes@example.test") != std::string::npos) goneProbe = m;
  ASSERT_FALSE(goneProbe.empty());

  PellorConfig next = cfg;
  // "stays" is rebuilt with equal fields, "changes" differs only in its extra line, "goes" is left
  // out and "new" appears. The log must therefore count 3 servers as 1 added, 1 changed and 1
  // unchanged, with the 1 removed outside that sum.
  next.servers = {Server("stays"), Server("changes", "    max_retries: 1\n"), Server("new")};
  Rewrite(next);
  proc->Signal(SIGHUP);
  ASSERT_TRUE(LogHas("Reloaded the probe configuration: 3 servers, 1 added, 1 removed, 1 changed, 1 unchanged"))
      << ReadFile(cfg.logPath);
  const std::string after = ScrapeMetrics(cfg.port);
  EXPECT_TRUE(Has(after, "stays"));
  EXPECT_TRUE(Has(after, "new"));
  EXPECT_FALSE(Has(after, "goes")) << after;
  EXPECT_GE(SeriesValue(after, Series("mail_send_durations_seconds_count", "changes")), changedSends);

  const fs::path late = fs::path(dir.File("Maildir-goes")) / "new" / "late-probe";
  // Written outside the Maildir and then renamed into new/, so the poller cannot pick up a
  // half-written mail.
  std::ofstream(dir.File("late-probe")) << goneProbe;
  fs::rename(dir.File("late-probe"), late);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(late); })) << "the removed server's poller still removes it";
  // The added server probes.
  ScrapeUntil(
      [](const std::string& b) { return SeriesValue(b, Series("mail_send_durations_seconds_count", "new")) >= 2; });
  // Checked again after the late mail was handled: that must not bring the removed server's series
  // back.
  EXPECT_FALSE(Has(ScrapeMetrics(cfg.port), "goes"));
  // An empty result from a zero wait means that the process has not exited.
  EXPECT_FALSE(proc->Wait(0ms).has_value());
}

TEST_F(Reload, ARefusedFileKeepsTheOldSetAndSaysWhyAtErrorLevel) {
  StartSmtp();
  cfg.servers = {Server("a")};
  ASSERT_NO_FATAL_FAILURE(StartServing(dir, cfg, proc));
  ScrapeMetrics(cfg.port);
  // The list is never closed, so the file already fails as YAML, before any server setting could
  // be looked at.
  RewriteRaw("servers: [unclosed\n");
  proc->Signal(SIGHUP);
  ASSERT_TRUE(LogHas("Failed to load config: error parsing config: ")) << ReadFile(cfg.logPath);
  const std::string log = ReadFile(cfg.logPath);
  // Finds the newline before the message, so that line + 1 is the start of its log line. If the
  // message is on the first line, rfind returns npos, and npos + 1 wraps to 0, which is still the
  // right start.
  const size_t line = log.rfind('\n', log.find("Failed to load config: "));
  EXPECT_EQ(log.compare(line + 1, 7, "[ERROR]"), 0) << log;
  EXPECT_TRUE(Has(ScrapeMetrics(cfg.port), "a"));
  EXPECT_FALSE(proc->Wait(0ms).has_value());
}

TEST_F(Reload, TheReloadRouteOnlyWithTheFlag) {
  StartSmtp();
  cfg.servers = {Server("a")};
  cfg.extra = "extended_metrics: true\n";
  dir.Write("pellor.yaml", cfg.Yaml());
  // Started by hand instead of through StartServing to pass the lifecycle flag. The YAML goes in
  // twice, and Rewrite later replaces only the one at the fixed path, not the --config file.
  proc = StartPellor(dir, cfg.Yaml(), {"--config", dir.File("pellor.yaml"), "--web.enable-lifecycle"});
  ASSERT_TRUE(Eventually([&] { return HttpGet(kHost, cfg.port, "/healthz").status == 200; })) << proc->Stderr();
  const std::string start = ScrapeMetrics(cfg.port);
  // No reload has been asked for yet, so the load at startup already counts as a successful one.
  EXPECT_EQ(SeriesValue(start, "pellor_config_last_reload_successful"), 1);

  HttpReply get = HttpGet(kHost, cfg.port, "/-/reload");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("Allow"), "POST");

  PellorConfig next = cfg;
  next.servers = {Server("b")};
  Rewrite(next);
  // Nothing is polled here: the scrape follows the reply directly, so the new set must be in force
  // by the time the 200 arrives.
  HttpReply ok = HttpRequest(kHost, cfg.port, "POST", "/-/reload");
  EXPECT_EQ(ok.status, 200) << ok.body;
  const std::string reloaded = ScrapeMetrics(cfg.port);
  EXPECT_TRUE(Has(reloaded, "b"));
  EXPECT_FALSE(Has(reloaded, "a"));

  // This file is valid YAML with a bad value, so it gets past parsing and is refused by the check
  // of the settings.
  next.servers[0].extra = "    tls: sometimes\n";
  Rewrite(next);
  HttpReply refused = HttpRequest(kHost, cfg.port, "POST", "/-/reload");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            "invalid probe configuration: server \"b\": tls must be starttls, require or implicit, got "
            "\"sometimes\"\n");
  const std::string after = ScrapeMetrics(cfg.port);
  EXPECT_TRUE(Has(after, "b"));
  EXPECT_EQ(SeriesValue(after, "pellor_config_last_reload_successful"), 0);
  // Not a strict comparison, since the successful reload follows the start so closely that both
  // times may be equal.
  EXPECT_GE(SeriesValue(after, "pellor_config_last_reload_success_timestamp_seconds"),
            SeriesValue(start, "pellor_config_last_reload_success_timestamp_seconds"));
}

TEST_F(Reload, WithoutTheFlagThePathIsAnUnknownOne) {
  StartSmtp();
  cfg.servers = {Server("a")};
  ASSERT_NO_FATAL_FAILURE(StartServing(dir, cfg, proc));
  const HttpReply reload = HttpRequest(kHost, cfg.port, "POST", "/-/reload");
  const HttpReply unknown = HttpRequest(kHost, cfg.port, "POST", "/-/unknown");
  // Compared with a made-up path instead of a fixed status, so the disabled route has to look
  // exactly like one that does not exist.
  EXPECT_EQ(reload.status, unknown.status);
  EXPECT_EQ(reload.body, unknown.body);
  EXPECT_FALSE(Has(ScrapeMetrics(cfg.port), "pellor_config_last_reload_successful"));
}

// Scrapes and probes go on through a run of reloads: every scrape is
// answered whole, and every probe of the server that stays is counted.
TEST_F(Reload, NothingIsLostUnderScrapeAndProbeLoad) {
  // The sink delivers into a single Maildir, so both servers have to poll this one for their
  // probes to arrive.
  const std::string maildir = dir.File("Maildir");
  for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(fs::path(maildir) / sub);
  StartSmtp(maildir);
  cfg.servers = {Server("stays", "", maildir), Server("comes-and-goes", "", maildir)};
  ASSERT_NO_FATAL_FAILURE(StartServing(dir, cfg, proc));
  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0}, bad{0};
  std::vector<std::thread> scrapers;
  for (int i = 0; i < 2; ++i)
    scrapers.emplace_back([&] {
      while (!done) {
        HttpReply r = HttpGet(kHost, cfg.port, "/metrics");
        ++scrapes;
        // "stays" is in both configurations, so its series must be in each scrape, even one taken
        // during a swap. The other server may rightly be absent and is not checked.
        if (r.status != 200 || r.body.find("mail_deliver_success{server=\"stays\"}") == std::string::npos) ++bad;
      }
    });
  PellorConfig without = cfg;
  without.servers = {cfg.servers[0]};
  for (int i = 0; i < 6; ++i) {
    // Even rounds drop the second server and odd rounds restore it, so after round 5 the full set
    // is in force again.
    Rewrite(i % 2 ? cfg : without);
    proc->Signal(SIGHUP);
    // Each reload must be logged before the next signal: pending SIGHUPs do not queue, so two sent
    // quickly could merge into one and the count would fall short.
    ASSERT_TRUE(Eventually([&] { return LogCount("Reloaded the probe configuration") == size_t(i + 1); }));
  }
  ASSERT_TRUE(Eventually([&] { return smtp->Messages().size() >= 4; }));
  done = true;
  for (auto& t : scrapers) t.join();
  EXPECT_GT(scrapes, 0);
  EXPECT_EQ(bad, 0);
  // Each probe of "stays" the sink accepted ends in a delivery or a late mail.
  const auto counted = [&] {
    const std::string body = ScrapeMetrics(cfg.port);
    size_t sent = 0;
    for (const std::string& m : smtp->Messages()) sent += m.find("To: stays@example.test") != std::string::npos;
    // Both duration counts are read as one above the number of probes, hence the - 1; the late
    // total is taken as it is. With 5 messages at the sink, a send count of 6, a delivery count of
    // 5 and 1 late mail give probes = 5 and ended = 4 + 1 = 5. A missing send series gives -1,
    // which never equals sent.
    const double probes = SeriesValue(body, Series("mail_send_durations_seconds_count", "stays")).value_or(0) - 1;
    const double ended = SeriesValue(body, Series("mail_deliver_durations_seconds_count", "stays")).value_or(0) - 1 +
                         SeriesValue(body, Series("mail_late_mails_total", "stays")).value_or(0);
    return probes == static_cast<double>(sent) && ended == probes;
  };
  // Probing goes on between the scrape and the look at the sink, and the newest probe may still be
  // open, so the sums are retried until they meet.
  EXPECT_TRUE(Eventually(counted));
}

}  // namespace
