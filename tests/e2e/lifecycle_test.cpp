// The real binary from start to stop: start-up lines, serving, signals,
// failures that end the start, and the command line's documented outputs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/http_client.h"
#include "support/pellor_config.h"
#include "support/process.h"

using namespace testsupport;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Runs `body` on a thread of its own in a new network namespace whose
// loopback is up; the processes it starts live there too. Empty when it
// ran, otherwise why the namespace could not be made (it takes root).
std::string InPrivateNetwork(const std::function<void()>& body) {
  std::string refused;
  std::thread([&] {
    // A thread's namespace is its own: the test's other threads stay outside.
    if (::unshare(CLONE_NEWNET) != 0) {
      refused = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    if (up) {
      lo.ifr_flags |= IFF_UP;
      up = ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    }
    if (!up) refused = std::string("bringing lo up: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (up) body();
  }).join();
  return refused;
}

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.port = FreePort();
    cfg.logPath = dir.File("log/exporter.log");
  }

  std::unique_ptr<Process> Start(std::vector<std::string> extraArgs = {}) {
    dir.Write("pellor.yaml", cfg.Yaml());
    std::vector<std::string> args = {"--config", dir.File("pellor.yaml")};
    for (auto& a : extraArgs) args.push_back(a);
    return StartPellor(dir, cfg.Yaml(), args);
  }

  bool Serving(Process& p) {
    return p.WaitForStdoutText("Listening and serving pellor on [http://127.0.0.1:" + std::to_string(cfg.port) + "]") &&
           Eventually([&] { return HttpGet("127.0.0.1", cfg.port, "/healthz").status == 200; });
  }

  TempDir dir;
  PellorConfig cfg;
};

TEST_F(Lifecycle, ServesThenStopsOnEachSignal) {
  for (auto [sig, name] : {std::pair{SIGTERM, "terminated"}, std::pair{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(name);
    cfg.port = FreePort();
    auto p = Start();
    ASSERT_TRUE(Serving(*p)) << p->Stderr();
    EXPECT_EQ(HttpGet("127.0.0.1", cfg.port, "/metrics").status, 200);

    // Before the log file takes over: the version line first, then the
    // configuration-file lines, in the key-value form.
    std::string err = p->Stderr();
    EXPECT_THAT(err, StartsWith("level=info msg=\"pellor version: 1.0.0\\n\"\n"));
    EXPECT_TRUE(InOrder(err, {"Loaded config file from: ", "CommonConfig file loaded"})) << err;

    p->Signal(sig);
    ASSERT_EQ(p->Wait(), 0) << p->Stderr();
    EXPECT_EQ(p->Stdout().find("Shutting down server..."), p->Stdout().size() - 23);
    std::string log = ReadFile(cfg.logPath);
    EXPECT_TRUE(InOrder(
        log,
        {"Using command-line parameters to override configuration parameters",
         "pellor sucessfully setup. SetUp running.", "Runing  pellor", std::string("service received signal: ") + name,
         "Stopping Server", "Shutting down server...", "Server gracefully stopped", "Exit exporter server completed"}))
        << log;
  }
}

TEST_F(Lifecycle, TakenPortEndsTheProcessWithTheBindError) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  cfg.port = ntohs(addr.sin_port);

  auto p = Start();
  EXPECT_EQ(p->Wait(), 1) << p->Stderr();
  close(fd);
  EXPECT_THAT(LastLine(p->Stderr()), HasSubstr("address already in use"));
  std::string log = ReadFile(cfg.logPath);
  EXPECT_TRUE(InOrder(log, {"ListenAndServe Error: ", "Run error: ", "Stopping Server", "Server gracefully stopped",
                            "Exit exporter server completed"}))
      << log;
}

TEST_F(Lifecycle, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrHas;
  } cases[] = {
      {{"--help"}, 0, "usage: pellor [<flags>]"},
      {{"-h"}, 0, "Flags:"},
      {{"--foo"}, 1, "pellor: error: unknown long flag '--foo', try --help"},
      {{"extra"}, 1, "pellor: error: unexpected argument 'extra', try --help"},
      {{"--scrape_uri"}, 1, "pellor: error: expected argument for flag '--scrape_uri', try --help"},
      {{"-s", "a", "-s", "b"}, 1, "pellor: error: flag 'scrape_uri' cannot be repeated, try --help"},
  };
  dir.Write("pellor.yaml", cfg.Yaml());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = StartPellor(dir, cfg.Yaml(), c.args);
    ASSERT_EQ(p->Wait(), c.status);
    std::string err = p->Stderr();
    EXPECT_THAT(err, HasSubstr(c.stderrHas));
    // The version line comes before anything the parser writes.
    EXPECT_THAT(err, StartsWith("level=info msg=\"pellor version: 1.0.0\\n\"\n"));
  }
}

TEST_F(Lifecycle, BadProbeConfigurationEndsStartBeforeAnythingElse) {
  struct Case {
    std::optional<std::string> probe;
    std::string want;
  } cases[] = {
      {std::nullopt, "Failed to load config: error reading config: "},
      {std::string("servers: [\n"), "Failed to load config: error parsing config: "},
      {std::string("interval: 0s\nservers:\n  - name: a\n"), "interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto p = StartPellor(dir, c.probe, {"--help"});
    ASSERT_EQ(p->Wait(), 1);
    std::string err = p->Stderr();
    EXPECT_THAT(err, HasSubstr(c.want));
    EXPECT_THAT(err, ::testing::Not(HasSubstr("version")));
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "exactly one line: " << err;
  }
}

TEST_F(Lifecycle, MetricsPathThatClashesWithARouteFailsSetUp) {
  cfg.metricsPath = "/healthz";
  auto p = Start();
  ASSERT_EQ(p->Wait(), 1);
  EXPECT_THAT(LastLine(p->Stderr()), HasSubstr("invalid metricsPath \"/healthz\""));
}

TEST_F(Lifecycle, MaxSizeThatIsNoByteSizeFailsSetUpOnStandardError) {
  std::string yaml = cfg.Yaml();
  yaml.insert(yaml.find("  log_path"), "  max_size: 10XB\n");
  dir.Write("pellor.yaml", yaml);
  auto p = StartPellor(dir, yaml, {"--config", dir.File("pellor.yaml")});
  ASSERT_EQ(p->Wait(), 1);
  std::string err = p->Stderr();
  EXPECT_THAT(err, HasSubstr("Parsing log size failed: unhandled size name: xb"));
  EXPECT_EQ(LastLine(err), "unhandled size name: xb");
}

// A FIFO (or a device) named by --config is no configuration: the start
// neither blocks on it nor reads it for ever, but goes on with the defaults.
TEST_F(Lifecycle, ConfigOnAFifoStartsWithDefaults) {
  const std::string fifo = dir.File("fifo.yaml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The defaults listen on 127.0.0.1:8080, which anything else on the
  // machine may hold (another run of this test, say); in a network namespace
  // of its own the port is free.
  const std::string noNamespace = InPrivateNetwork([&] {
    auto p = StartPellor(dir, cfg.Yaml(), {"--config", fifo}, {"PELLOR_PRIVATE_VAR_LOG=1"});
    EXPECT_TRUE(p->WaitForStderrText("Failed to read config file: open " + fifo + ": not a regular file", 30s))
        << p->Stderr();
    EXPECT_TRUE(p->WaitForStderrText("Use default config", 30s)) << p->Stderr();
    ASSERT_TRUE(Eventually([&] { return HttpGet("127.0.0.1", 8080, "/healthz").status == 200; }, 60s)) << p->Stderr();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(60s), 0) << p->Stderr();
  });
  if (!noNamespace.empty()) GTEST_SKIP() << "needs a network namespace of its own (run as root): " << noNamespace;
}

}  // namespace
