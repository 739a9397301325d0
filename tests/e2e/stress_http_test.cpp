// The real binary against hostile clients and hostile surroundings: requests
// built to break the HTTP side, a standard output nobody reads any more, and
// metrics paths no request could reach. The process listens on a port the
// kernel chose (port 0), found through /proc.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/http_client.h"
#include "support/pellor_config.h"
#include "support/process.h"

using namespace testsupport;
using ::testing::HasSubstr;

extern char** environ;

namespace {

// Inodes of the sockets `pid` holds open.
std::set<std::string> socketInodes(int pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The TCP port `pid` listens on, 0 while it listens on none.
int listeningPort(int pid) {
  const std::set<std::string> inodes = socketInodes(pid);
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
      if (state == "0A" && inodes.count(inode)) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
  }
  return 0;
}

int waitForListeningPort(int pid) {
  int port = 0;
  Eventually([&] { return (port = listeningPort(pid)) != 0; });
  return port;
}

// What a client got back for `raw`: every byte until the server closed (or
// reset) the connection. Sending and reading run side by side, so a server
// that answers while the client still sends never deadlocks the two.
struct Exchange {
  std::string received;
  bool closed = false;  // the server ended the connection in time
};

Exchange converse(int port, const std::string& raw, std::chrono::milliseconds timeout = 60s) {
  Exchange out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  std::thread sender([fd, &raw] {
    for (size_t sent = 0; sent < raw.size();) {
      ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server gave up on us: that is an allowed outcome
      sent += static_cast<size_t>(n);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.received.append(buf, static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_RDWR);  // ends a sender still blocked on a full buffer
  sender.join();
  ::close(fd);
  return out;
}

class StressHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.port = 0;
    cfg.logPath = dir.File("log/exporter.log");
    cfg.level = "info";
  }

  std::vector<std::string> configArgs() {
    dir.Write("pellor.yaml", cfg.Yaml());
    return {"--config", dir.File("pellor.yaml")};
  }

  TempDir dir;
  PellorConfig cfg;
};

TEST_F(StressHttp, HostileRequestsGetAnAnswerOrACloseAndTheServiceGoesOn) {
  auto p = StartPellor(dir, cfg.Yaml(), configArgs());
  const int port = waitForListeningPort(p->Pid());
  ASSERT_NE(port, 0) << p->Stderr();
  ASSERT_TRUE(Eventually([&] { return HttpGet("127.0.0.1", port, "/healthz").status == 200; }));

  struct Case {
    std::string name, request;
    std::vector<int> answers;  // the statuses allowed; a close without one is always allowed
    bool closeAllowed;
  } cases[] = {
      // The header is read in full before the refusal, so the answer reaches the client.
      {"a header field of 1,000,000 bytes",
       "GET /metrics HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1000000, 'x') + "\r\n\r\n",
       {431},
       false},
      {"a header field of 100 KB",
       "GET /metrics HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(100000, 'x') + "\r\n\r\n",
       {431},
       false},
      // Refused part-way through the body: the close may reset the connection
      // before the client reads the answer.
      {"a body of 2 MB",
       "POST /metrics HTTP/1.1\r\nHost: h\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'b'),
       {413},
       true},
      {"a request line of 100 KB",
       "GET /metrics?" + std::string(100000, 'q') + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       {200, 400, 414, 431},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange got = converse(port, c.request);
    EXPECT_TRUE(got.closed) << "the connection ends";
    HttpReply reply = ParseHttpReply(got.received);
    if (reply.status != 0 || !c.closeAllowed) {
      EXPECT_THAT(c.answers, ::testing::Contains(reply.status)) << got.received.substr(0, 200);
    }
    EXPECT_EQ(HttpGet("127.0.0.1", port, "/metrics").status, 200);
    ASSERT_EQ(p->Wait(0ms), std::nullopt) << "the process still runs\n" << p->Stderr();
  }

  // Ten thousand requests in one go on one connection, the last asking to close.
  std::string pipelined;
  for (int i = 0; i < 9999; ++i) pipelined += "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n";
  pipelined += "GET /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  Exchange got = converse(port, pipelined);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(Count(got.received, "HTTP/1.1 200 OK\r\n"), 10000u);

  // A scrape afterwards, answered by the same process.
  ASSERT_EQ(p->Wait(0ms), std::nullopt) << p->Stderr();
  EXPECT_EQ(HttpGet("127.0.0.1", port, "/metrics").status, 200);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Stderr();
}

// Standard output on a pipe whose reader is gone: "Shutting down server..."
// must not kill the process half-way through its stop.
TEST_F(StressHttp, StopCompletesWhenStandardOutputIsAClosedPipe) {
  std::vector<std::string> argv = {std::string(PELLOR_SOURCE_DIR) + "/scripts/with-probe-config"};
  dir.Write("probe-config.yaml", cfg.Yaml());
  argv.push_back(dir.File("probe-config.yaml"));
  argv.push_back(PellorBinary());
  for (auto& a : configArgs()) argv.push_back(a);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir.File("stderr").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);
  struct Reap {
    pid_t pid;
    bool done = false;
    ~Reap() {
      if (done) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};

  const int port = waitForListeningPort(pid);
  ASSERT_NE(port, 0) << ReadFile(dir.File("stderr"));
  ASSERT_TRUE(Eventually([&] { return HttpGet("127.0.0.1", port, "/healthz").status == 200; }));
  ::close(out[0]);  // the reader goes away
  ::kill(pid, SIGTERM);

  int status = 0;
  ASSERT_TRUE(Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) << "the process did not end";
  reap.done = true;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = ReadFile(cfg.logPath);
  EXPECT_TRUE(InOrder(log, {"service received signal: terminated", "Stopping Server", "Shutting down server...",
                            "Server gracefully stopped", "Exit exporter server completed"}))
      << log;
}

// The router sends every request for such a path to its clean form, so the
// metrics could never be scraped: the start is refused instead.
TEST_F(StressHttp, AMetricsPathNoRequestCanReachFailsTheStart) {
  for (const char* path : {"/a//b", "/a/./b"}) {
    SCOPED_TRACE(path);
    cfg.metricsPath = path;
    auto p = StartPellor(dir, cfg.Yaml(), configArgs());
    ASSERT_EQ(p->Wait(), 1) << p->Stderr();
    EXPECT_THAT(p->Stderr(), HasSubstr(std::string("invalid metricsPath \"") + path +
                                       "\": it is not in clean form (requests for it are redirected to \"/a/b\")\n"));
  }
}

}  // namespace
