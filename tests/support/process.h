#pragma once
// Runs a child process with its standard output and error captured, for
// process tests. Waits take deadlines; nothing here sleeps blindly.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

class Process {
 public:
  // argv[0] is the program path. `env` entries ("K=V") are added to ours.
  Process(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits until the captured standard error (or output) satisfies `pred`.
  bool WaitForStderr(const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds timeout = 20s) const;
  bool WaitForStderrText(const std::string& text, std::chrono::milliseconds timeout = 20s) const;
  bool WaitForStdoutText(const std::string& text, std::chrono::milliseconds timeout = 20s) const;

  void Signal(int sig) const;
  // The exit status (or 128 + signal), or nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 20s);

 private:
  void ReadLoop(int outFd, int errFd);

  int pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string out_, err_;
  bool eof_ = false;
  std::thread reader_;
};

// A temporary directory removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The whole content of a file; empty when it can't be read.
std::string ReadFile(const std::string& path);

// Path of the built binary.
std::string PellorBinary();

// Starts the real binary with `probeConfig` at the fixed configuration path
// (nullopt: no file there), in a private mount namespace.
std::unique_ptr<Process> StartPellor(const TempDir& dir, const std::optional<std::string>& probeConfig,
                                     std::vector<std::string> args, std::vector<std::string> env = {});

// The value of one series in a text exposition, e.g.
// SeriesValue(body, "mail_deliver_success{server=\"a\"}").
std::optional<double> SeriesValue(const std::string& body, const std::string& series);

// `family{server="server"}`.
std::string Series(const std::string& family, const std::string& server);

// How often `needle` occurs in `text`, without overlaps.
size_t Count(const std::string& text, const std::string& needle);

// Whether every needle occurs in `text`, each after the one before it.
bool InOrder(const std::string& text, const std::vector<std::string>& needles);

// Polls `cond` until it holds or the timeout passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s);

}  // namespace testsupport
