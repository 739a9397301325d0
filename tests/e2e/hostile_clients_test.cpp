// The real binary under clients that hold its resources: many idle
// connections and clients that ask for the metrics and never read them.
// Memory must stay bounded, scrapes answered and probes successful.

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/http_client.h"
#include "support/pellor_config.h"
#include "support/process.h"
#include "support/smtp_server.h"

using namespace testsupport;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kServers = 2000;  // a 3.9 MB text body
constexpr int kIdle = 1100;     // above the soft limit of 1,024 a unit gets by default
constexpr int kReaders = 50;
// The memory budget the test gives the process, and the bound on how much
// its RSS may grow under the load: the budget, 16 KiB per connection, and
// room for the sanitizers' own bookkeeping. Without the budget the readers
// alone held a body each: 50 x 3.9 MB.
constexpr const char* kBudget = "32MiB";
constexpr long kRssGrowthBoundKiB = 110 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  int get() const { return fd_; }

 private:
  int fd_;
};

// A connection to 127.0.0.1:`port`; a small receive buffer keeps what the
// server sends a client that never reads in the server's memory, as a slow
// link would.
Fd connectTo(int port, bool smallWindow = false) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (smallWindow) {
    int size = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd(-1);
  return fd;
}

long statusKiB(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// "Max open files  SOFT  HARD  files" of /proc/PID/limits: the soft limit.
std::string softDescriptorLimit(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Max open files")) {
      std::istringstream words(line.substr(14));
      std::string soft;
      words >> soft;
      return soft;
    }
  return "";
}

struct Outcome {
  int delivered = 0;  // servers whose last probe was delivered
  double fails = 0;   // failed sends, all servers
};

Outcome outcomeOf(const std::string& body) {
  Outcome o;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("mail_deliver_success{") && line.ends_with(" 1")) ++o.delivered;
    if (line.starts_with("mail_send_fails_total{")) o.fails += std::stod(line.substr(line.rfind(' ') + 1));
  }
  return o;
}

// The descriptors this test needs, for itself and for the process it starts:
// the soft limit up to the hard one, and the hard one raised where allowed
// (CI runs as root). Empty when there are enough, else why not.
std::string enoughDescriptors(rlim_t needed) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < needed) limit.rlim_max = needed;  // needs root; fails harmlessly otherwise
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= needed) return {};
  return "the hard descriptor limit is " + std::to_string(limit.rlim_max) + ", below " + std::to_string(needed);
}

TEST(HostileClients, IdleConnectionsAndReadersThatNeverReadLeaveMemoryBoundedScrapesAnsweredAndProbesWorking) {
  if (std::string why = enoughDescriptors(4096); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const fs::path maildir = dir.File("Maildir");
  for (const char* sub : {"tmp", "new", "cur"}) fs::create_directories(maildir / sub);
  SmtpServerOptions delivering;
  delivering.maildir = maildir.string();
  ScriptedSmtpServer smtp(delivering);

  PellorConfig cfg;
  cfg.port = FreePort();
  cfg.logPath = dir.File("log/exporter.log");
  cfg.level = "warn";
  // First probes spread over the first 30 s: some 60 a second while the test runs.
  cfg.interval = "30s";
  cfg.extra = "spread_probes: true\n";
  cfg.timeout = "20s";
  for (int i = 0; i < kServers; ++i) {
    ProbeServer s;
    s.name = "mx" + std::to_string(i);
    s.smtpPort = smtp.port();
    s.maildir = maildir.string();
    cfg.servers.push_back(s);
  }
  dir.Write("pellor.yaml", cfg.Yaml());

  // The process starts under the soft limit a unit gets by default, and
  // raises its own; the sanitizers keep freed memory only briefly, so RSS
  // shows what is held.
  rlimit ours{};
  ::getrlimit(RLIMIT_NOFILE, &ours);
  rlimit startLimit = ours;
  startLimit.rlim_cur = 1024;
  ::setrlimit(RLIMIT_NOFILE, &startLimit);
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanBefore = asan ? asan : "";
  ::setenv("ASAN_OPTIONS", (asanBefore + (asanBefore.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(), 1);
  auto proc = StartPellor(dir, cfg.Yaml(), {"--config", dir.File("pellor.yaml"), "--http_memory_budget", kBudget});
  ::setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  ::setrlimit(RLIMIT_NOFILE, &ours);
  ASSERT_TRUE(Eventually([&] { return HttpGet("127.0.0.1", cfg.port, "/healthz").status == 200; })) << proc->Stderr();
  EXPECT_EQ(softDescriptorLimit(proc->Pid()), std::to_string(ours.rlim_max)) << "the soft limit raised to the hard";

  // The first scrape starts probing; the second is the body the readers get.
  ASSERT_EQ(HttpGet("127.0.0.1", cfg.port, "/metrics", {}, 30s).status, 200);
  const HttpReply first = HttpGet("127.0.0.1", cfg.port, "/metrics", {}, 30s);
  ASSERT_EQ(first.status, 200);
  ASSERT_GT(first.body.size(), 3'000'000u);
  const long rssBefore = statusKiB(proc->Pid(), "VmRSS");

  std::vector<Fd> held;
  for (int i = 0; i < kIdle; ++i) {
    held.push_back(connectTo(cfg.port));
    ASSERT_GE(held.back().get(), 0) << "idle connection " << i;
  }
  // Readers 150 ms apart, as a scraper's retries might come; each waits for
  // its answer to begin only at the end, so slow gathers (sanitizers, a
  // loaded machine) make them share rounds rather than stretch the test.
  const auto readersStart = Clock::now();
  std::vector<int> readers;
  for (int i = 0; i < kReaders; ++i) {
    const auto next = Clock::now() + 150ms;
    Fd fd = connectTo(cfg.port, true);
    ASSERT_GE(fd.get(), 0);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    readers.push_back(fd.get());
    held.push_back(std::move(fd));
    std::this_thread::sleep_until(next);
  }
  for (int fd : readers) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 20000);  // answered, or cut and closed: either lets go of nothing more
  }
  const auto readersTook = Clock::now() - readersStart;

  const long rssAfter = statusKiB(proc->Pid(), "VmRSS");
  const auto scrapeStart = Clock::now();
  const HttpReply during = HttpGet("127.0.0.1", cfg.port, "/metrics", {}, 30s);
  const auto scrapeTook = Clock::now() - scrapeStart;
  EXPECT_EQ(during.status, 200) << "a scrape is answered while the readers hold their answers";
  EXPECT_LT(rssAfter - rssBefore, kRssGrowthBoundKiB)
      << "RSS " << rssBefore << " KiB before, " << rssAfter << " KiB with the readers and idle connections";

  const Outcome before = outcomeOf(first.body), after = outcomeOf(during.body);
  const std::string err = proc->Stderr();
  const size_t failed = err.find("Failed to send mail");
  EXPECT_EQ(after.fails, 0) << "no probe failed to send; the first failure: "
                            << (failed == std::string::npos ? "" : err.substr(failed, 300));
  EXPECT_GT(after.delivered, before.delivered + 20) << "probes went on being delivered";
  const std::string log = ReadFile(cfg.logPath);
  EXPECT_EQ(log.find("out of file descriptors"), std::string::npos) << log;

  // Timings go to the output, not into asserts: CI's load decides them.
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::cout << "RSS " << rssBefore / 1024 << " MiB before, " << rssAfter / 1024 << " MiB after " << kIdle
            << " idle connections and " << kReaders << " readers (" << ms(readersTook) << " ms); a scrape took "
            << ms(scrapeTook) << " ms; servers delivered " << before.delivered << " -> " << after.delivered << "\n";
}

}  // namespace
