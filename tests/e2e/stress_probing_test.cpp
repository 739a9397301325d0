// Probing under stress with the real binary: a Maildir holding a huge file
// must delay only the checks of that Maildir, never another server's probes
// or the mail monitor; a configuration that would flood the mail servers
// is refused at start, and a sub-second interval works.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>

#include "support/http_client.h"
#include "support/pellor_config.h"
#include "support/process.h"
#include "support/smtp_server.h"

using namespace testsupport;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHost = "127.0.0.1";

ProbeServer Server(const std::string& name, int smtpPort, const std::string& maildir) {
  ProbeServer s;
  s.name = name;
  s.smtpPort = smtpPort;
  s.maildir = maildir;
  return s;
}

void MakeMaildir(const fs::path& maildir) {
  for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(maildir / sub);
}

// A file of `size` bytes that takes no room: it reads as zeros. Empty when
// the file system refuses such a size.
std::string SparseFile(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  const int failed = ::ftruncate(fd, size) != 0 ? errno : 0;
  ::close(fd);
  return failed ? std::strerror(failed) : "";
}

TEST(StressProbing, AHugeFileInOneMaildirDelaysNeitherAnotherServerNorTheMailMonitor) {
  TempDir dir;
  const fs::path maildirA = dir.File("maildir-a"), maildirB = dir.File("maildir-b");
  MakeMaildir(maildirA);
  MakeMaildir(maildirB);
  if (std::string refused = SparseFile(maildirA / "new" / "huge", off_t{64} << 30); !refused.empty())
    GTEST_SKIP() << "this file system refuses a 64 GiB sparse file: " << refused;

  // A's server accepts every probe and delivers none, so A's pollers keep
  // reading the huge file; B's delivers the standard way.
  ScriptedSmtpServer smtpA;
  SmtpServerOptions delivering;
  delivering.maildir = maildirB;
  ScriptedSmtpServer smtpB(delivering);

  PellorConfig cfg;
  cfg.port = FreePort();
  cfg.logPath = dir.File("log/exporter.log");
  cfg.interval = "2s";
  cfg.timeout = "3s";
  cfg.servers.push_back(Server("A", smtpA.port(), maildirA.string()));
  cfg.servers.push_back(Server("B", smtpB.port(), maildirB.string()));
  dir.Write("pellor.yaml", cfg.Yaml());
  auto proc = StartPellor(dir, cfg.Yaml(), {"--config", dir.File("pellor.yaml")});
  ASSERT_TRUE(Eventually([&] { return HttpGet(kHost, cfg.port, "/healthz").status == 200; })) << proc->Stderr();

  const Clock::time_point start = Clock::now();
  ASSERT_EQ(HttpGet(kHost, cfg.port, "/metrics").status, 200);  // starts probing
  // Once A's pollers are busy with the huge file, a marked file dropped into
  // A's Maildir directory is still credited at once.
  ASSERT_TRUE(proc->WaitForStderrText("Checking maildir: " + maildirA.string() + ", token: ", 30s));
  dir.Write("dropped.eml", "X-Probe-Token: anything\nX-Config-Name: dropped\n\nhello\n");
  const Clock::time_point dropped = Clock::now();
  fs::rename(dir.File("dropped.eml"), maildirA / "dropped.eml");
  // Scanning the huge file takes far longer than 10 s, so that bound still
  // tells "at once" from "after the file", and a loaded machine meets it.
  EXPECT_TRUE(Eventually(
      [&] {
        return SeriesValue(HttpGet(kHost, cfg.port, "/metrics").body, Series("mail_last_deliver_time", "dropped"))
            .has_value();
      },
      10s))
      << "the monitor did not credit the dropped file within 10 s";
  EXPECT_LT(Clock::now() - dropped, 12s);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(maildirA / "dropped.eml"); }, 10s));

  // A probe every 2 s from second 2: seven of B's delivered (by second 14
  // or so on an idle machine, the deadline leaves room for a loaded one),
  // none late, while A's pollers keep reading the huge file.
  const bool sevenDelivered = proc->WaitForStderr(
      [](const std::string& log) { return Count(log, "Mail delivered successfully for config: B\n") >= 7; },
      std::chrono::duration_cast<std::chrono::milliseconds>(start + 90s - Clock::now()));
  // A's probes were sent but never delivered: counted late, as they should.
  EXPECT_TRUE(Eventually(
      [&] {
        return SeriesValue(HttpGet(kHost, cfg.port, "/metrics").body, Series("mail_late_mails_total", "A"))
                   .value_or(0) >= 1;
      },
      30s));
  const std::string body = HttpGet(kHost, cfg.port, "/metrics").body;
  const std::string log = proc->Stderr();
  const std::string logTail = log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  EXPECT_TRUE(sevenDelivered) << logTail;
  EXPECT_EQ(SeriesValue(body, Series("mail_late_mails_total", "B")), 0) << logTail;
  EXPECT_EQ(SeriesValue(body, Series("mail_deliver_success", "B")), 1);
  EXPECT_EQ(Count(log, "Mail delivery timed out for config: B\n"), 0u);
}

TEST(StressProbing, AnIntervalWithoutAUnitIsRefusedAtStart) {
  TempDir dir;
  MakeMaildir(dir.File("maildir"));
  PellorConfig cfg;
  cfg.port = FreePort();
  cfg.logPath = dir.File("log/exporter.log");
  cfg.interval = "30";  // thirty nanoseconds
  cfg.servers.push_back(Server("a", FreePort(), dir.File("maildir")));
  auto proc = StartPellor(dir, cfg.Yaml(), {});
  ASSERT_EQ(proc->Wait(), 1);
  const std::string err = proc->Stderr();
  EXPECT_THAT(err, HasSubstr("interval must be at least 100ms, got 30ns"));
  EXPECT_THAT(err, HasSubstr("write the unit, as in \"30s\""));
}

// Every positive interval from 100 ms works, below a second with a warning.
TEST(StressProbing, ASubSecondIntervalProbesAtThatPeriodAfterAWarning) {
  TempDir dir;
  MakeMaildir(dir.File("maildir"));
  SmtpServerOptions delivering;
  delivering.maildir = dir.File("maildir");
  ScriptedSmtpServer smtp(delivering);
  PellorConfig cfg;
  cfg.port = FreePort();
  cfg.logPath = dir.File("log/exporter.log");
  cfg.interval = "500ms";
  cfg.servers.push_back(Server("a", smtp.port(), dir.File("maildir")));
  auto proc = StartPellor(dir, cfg.Yaml(), {});
  ASSERT_TRUE(Eventually([&] { return HttpGet(kHost, cfg.port, "/healthz").status == 200; })) << proc->Stderr();
  EXPECT_THAT(proc->Stderr(),
              HasSubstr("Warning: interval 500ms is below 1s: every server gets more than one probe message a second"));

  ASSERT_EQ(HttpGet(kHost, cfg.port, "/metrics").status, 200);  // starts probing
  // Accepted, and it probes: delivery after delivery.
  ASSERT_TRUE(proc->WaitForStderr(
      [](const std::string& log) { return Count(log, "Mail delivered successfully for config: a\n") >= 3; }, 20s))
      << proc->Stderr();
  EXPECT_THAT(proc->Stderr(), HasSubstr("Starting collector with interval 500ms\n"));
}

}  // namespace
