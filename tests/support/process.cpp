/*
 * Starts child processes for tests and captures what they print, with helpers for files, ports and
 * metrics text. A Process owns a reader thread that drains both pipes into buffers under a mutex
 * and signals each change; the waiting methods look at those buffers and give up early once both
 * pipes have ended. Wait() reaps the child and then joins the reader, so the captured output is
 * complete when it returns a status. StartPellor() builds the command line for the real binary on
 * top of this.
 */
#include "support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {

Process::Process(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the child, apart from the copies that dup2 makes as
  // its standard output and error.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> envStrings;
  for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
  for (auto& e : env) envStrings.push_back(std::move(e));
  // These arrays point into the strings of `argv` and `envStrings`, so both must be complete
  // before the first pointer is taken: a growing vector would move its strings.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reader would not see the end of output when the
  // child exits.
  close(out[1]);
  close(err[1]);
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
  reader_ = std::thread([this, o = out[0], e = err[0]] { ReadLoop(o, e); });
}

Process::~Process() {
  // Without a status the child hasn't been reaped, so it is killed and waited for; the reader must
  // be joined before the members it uses go away.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
  if (reader_.joinable()) reader_.join();
}

void Process::ReadLoop(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A finished pipe has fd -1, which poll ignores. POLLHUP can come without POLLIN when the
      // writer closes, and the read then returns 0 and ends that pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      // Locked only for the append, so the accessors are not held up by a blocking read.
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Wakes waiters whose text can no longer come, so they fail at once and don't sit out the
  // timeout.
  eof_ = true;
  changed_.notify_all();
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::WaitForStderr(const std::function<bool(const std::string&)>& pred,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate runs under mu_, so it must not call Stdout() or Stderr() on the same Process. It
  // is asked again at the end because the wait may have ended through eof_ alone.
  return changed_.wait_for(lock, timeout, [&] { return pred(err_) || eof_; }) && pred(err_);
}

bool Process::WaitForStderrText(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForStderr([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

bool Process::WaitForStdoutText(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  auto has = [&] { return out_.find(text) != std::string::npos; };
  return changed_.wait_for(lock, timeout, [&] { return has() || eof_; }) && has();
}

void Process::Signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    // Tested after waitpid, so a zero timeout still checks the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);  // polling the child's state, not waiting for an effect
  }
}

TempDir::TempDir() {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string tmpl = base + "/pellor-test.XXXXXX";
  // mkdtemp replaces the X's in place, so `tmpl` holds the real name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  // Lets `name` contain directories: "a/b.txt" creates "a" first.
  std::filesystem::create_directories(std::filesystem::path(File(name)).parent_path());
  std::ofstream f(File(name), std::ios::binary);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Closing gives the port up again, so another process can take it before the caller binds it.
  close(fd);
  return ntohs(addr.sin_port);
}

std::string PellorBinary() { return std::string(PELLOR_BINARY_DIR) + "/pellor"; }

std::unique_ptr<Process> StartPellor(const TempDir& dir, const std::optional<std::string>& probeConfig,
                                     std::vector<std::string> args, std::vector<std::string> env) {
  // The wrapper script takes the probe configuration's path or "--none" first, then the binary and
  // its arguments.
  std::vector<std::string> argv = {std::string(PELLOR_SOURCE_DIR) + "/scripts/with-probe-config"};
  if (probeConfig) {
    dir.Write("probe-config.yaml", *probeConfig);
    argv.push_back(dir.File("probe-config.yaml"));
  } else {
    argv.push_back("--none");
  }
  argv.push_back(PellorBinary());
  for (auto& a : args) argv.push_back(std::move(a));
  return std::make_unique<Process>(std::move(argv), std::move(env));
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tried before the deadline, so it runs at least once and once more after the
  // last sleep.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::optional<double> SeriesValue(const std::string& body, const std::string& series) {
  std::istringstream lines(body);
  std::string line;
  // The blank right after the name rules out longer names: "up" matches "up 1" and gives 1, but
  // not "up_total 3".
  while (std::getline(lines, line))
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 && line[series.size()] == ' ')
      return std::stod(line.substr(series.size() + 1));
  return std::nullopt;
}

std::string Series(const std::string& family, const std::string& server) {
  return family + "{server=\"" + server + "\"}";
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // Resumes behind each hit, so "aa" is found twice in "aaaa", not three times.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

bool InOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const auto& n : needles) {
    size_t found = text.find(n, at);
    if (found == std::string::npos) return false;
    // The next search starts behind this hit, so needles can't overlap: "ab" then "bc" is not in
    // order in "abc".
    at = found + n.size();
  }
  return true;
}

}  // namespace testsupport
