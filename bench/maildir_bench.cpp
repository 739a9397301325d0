// Cost of one Maildir check on a big new/ directory: 10,000 files of 20 KB,
// the token in none of them or in the last one (the worst cases: every file
// is read to its end). The files stay in the page cache after the first
// pass, so this measures our work, not the disk. "peak_heap_bytes" is the
// most heap memory the check held at any moment beyond what was held before
// it: the listing, the log line, the read cache's entry per file and the one
// read buffer, whatever the sizes of the files. The check's log line goes to
// /dev/null.
//
// BM_TenProbesInARow: the checks the pollers really run (a shared check
// with its read cache), for ten probes one after the other, each with a
// token of its own drawn after the check before. The first check reads
// every file; the nine after it find nothing new and read no file content:
// "bytes_first" against "bytes_later" (mean per check), and the thread CPU
// time of each ("cpu_ms_first", "cpu_ms_later").
//
// BM_DetectionDelay: how long after a delivery (a rename from tmp/ into
// new/, at a random moment of the poller's second) its poller reports it,
// with the watch on new/ that wakes pollers and without it (checks once a
// second only): p50 and p95 over the probes of a run.
//
// BM_JunkFolderCheckLine: a junk folder with 2,000 old messages in cur/ and
// a probe that began after them: the bytes of its check line
// ("line_bytes") and the files it reads on its first check
// ("files_read_first").
//
// BM_WokenCheckLines: one poller (checks once a second) while 554 unrelated
// files arrive in its new/ over 3 s, each waking it as the watch on new/
// does: the check lines written ("lines") and their bytes.
//
// BM_HeapHeldPerMaildir: 300 Maildirs, each checked once: the heap still
// held per Maildir afterwards ("held_bytes_per_maildir").

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <random>
#include <vector>

#include "async/lane_pool.h"
#include "heap_peak.h"
#include "metrics/delivery/maildir_poller.h"
#include "metrics/inotify/watcher.h"
#include "metrics/maildir/check.h"
#include "metrics/maildir/maildirs.h"
#include "metrics/maildir/read_cache.h"
#include "metrics/maildir/shared_check.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr size_t kFileSize = 20 * 1000;
const std::string kToken = "Q7nbWkR2xVd0pLs9TgHe4YuJ1cAfMz8oIq3N6rBv";

// A fresh directory under TMPDIR.
std::string makeTempDir() {
  std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  std::string tmpl = base + "/pellor-maildir-bench.XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The Maildir, made once per run and removed at exit.
struct BigMaildir {
  BigMaildir() {
    root = makeTempDir();
    for (const char* which : {"none", "last"}) {
      fs::create_directories(root + "/" + which + "/new");
      std::string body(kFileSize, 'x');
      for (size_t i = 0; i < body.size(); i += 78) body[i] = '\n';
      for (int i = 0; i < kFiles; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/%s/new/1700000000.M%06dP1.bench", which, i);
        std::string content = body;
        if (std::string(which) == "last" && i == kFiles - 1) content.replace(kFileSize - 100, kToken.size(), kToken);
        std::ofstream(root + name, std::ios::binary) << content;
      }
    }
    // Files are remembered as read only once they have been still for a
    // moment (see read_cache.h); real Maildir files are much older.
    std::this_thread::sleep_for(metrics::maildir::kSettleTime * 2);
  }
  ~BigMaildir() { fs::remove_all(root); }
  std::string root;
};

BigMaildir& maildir() {
  static BigMaildir m;
  return m;
}

void check(benchmark::State& state, const char* which, bool wantFound) {
  const std::string path = maildir().root + "/" + which;
  // The check logs one long line per call; keep it off the terminal.
  int saved = ::dup(STDERR_FILENO);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devnull, STDERR_FILENO);
  int64_t worst = 0;
  for (auto _ : state) {
    const int64_t before = HeapBytes();
    ResetHeapPeak();
    // Deletion off, so the same file is found again by every iteration.
    auto found = metrics::maildir::checkMaildir(path, kToken, true);
    if (found.has_value() != wantFound) state.SkipWithError("unexpected outcome");
    worst = std::max(worst, HeapPeak() - before);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(devnull);
  state.counters["files"] = kFiles;
  state.counters["peak_heap_bytes"] = static_cast<double>(worst);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFiles * kFileSize));
}

double threadCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void BM_TenProbesInARow(benchmark::State& state) {
  const std::string path = maildir().root + "/none";
  int saved = ::dup(STDERR_FILENO);
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devnull, STDERR_FILENO);
  double bytesFirst = 0, bytesLater = 0, cpuFirst = 0, cpuLater = 0;
  for (auto _ : state) {
    metrics::maildir::SharedCheck shared(path + "/new");
    for (int probe = 0; probe < 10; ++probe) {
      std::string token = kToken;
      token[0] = static_cast<char>('A' + probe);  // a token of its own, drawn now
      const uint64_t bytesBefore = shared.stats().bytesRead;
      const double cpuBefore = threadCpuMs();
      auto ticket = shared.Enqueue({path, token, std::chrono::steady_clock::now(), true});
      if (shared.Serve(*ticket)) state.SkipWithError("unexpected outcome");
      const double cpu = threadCpuMs() - cpuBefore;
      const double bytes = static_cast<double>(shared.stats().bytesRead - bytesBefore);
      (probe == 0 ? bytesFirst : bytesLater) += bytes;
      (probe == 0 ? cpuFirst : cpuLater) += cpu;
    }
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(devnull);
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes_first"] = bytesFirst / n;
  state.counters["bytes_later"] = bytesLater / (9 * n);
  state.counters["cpu_ms_first"] = cpuFirst / n;
  state.counters["cpu_ms_later"] = cpuLater / (9 * n);
}

namespace asio = boost::asio;

void detectionDelay(benchmark::State& state, bool watch, int probes) {
  using Clock = std::chrono::steady_clock;
  const std::string root = maildir().root + (watch ? "/watched" : "/polled");
  for (const char* sub : {"/new", "/tmp"}) fs::create_directories(root + sub);
  int saved = ::dup(STDERR_FILENO);
  int devnull =
      ::open(getenv("BENCH_LOG") ? getenv("BENCH_LOG") : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(devnull, STDERR_FILENO);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  async::LanePool pool;
  std::unique_ptr<metrics::inotify::InotifyWatcher> watcher;
  std::function<void(const std::string&)> watchNew;
  if (watch) {
    auto created = metrics::inotify::InotifyWatcher::Create(asio::make_strand(io));
    if (!created) std::abort();
    watcher = *std::move(created);
    watchNew = [&](const std::string& dir) { (void)watcher->Add(dir); };
  }
  metrics::maildir::Maildirs maildirs(pool, watchNew);
  if (watch) {
    (void)watcher->Add(metrics::maildir::NewDirOf(root));
    asio::co_spawn(
        watcher->get_executor(),
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto notice = co_await watcher->Next();
            if (notice.kind == metrics::inotify::WatchNotice::Kind::Closed) co_return;
            if (notice.kind == metrics::inotify::WatchNotice::Kind::Created)
              maildirs.Wake(notice.text.substr(0, notice.text.rfind('/')));
          }
        },
        asio::detached);
  }

  std::mt19937 rng(42);
  std::uniform_int_distribution<int> phase(0, 999);
  std::vector<double> delays;
  for (auto _ : state) {
    for (int probe = 0; probe < probes; ++probe) {
      std::string token = kToken;
      token[0] = static_cast<char>('a' + probe % 26);
      token[1] = static_cast<char>('a' + probe / 26 % 26);
      auto channel = metrics::delivery::StartDeliveryPoller(io.get_executor(), maildirs, root, token,
                                                            {.period = std::chrono::seconds(1),
                                                             .lifetime = std::chrono::minutes(1),
                                                             .disableDeletion = false,
                                                             .tokenTime = Clock::now()});
      std::this_thread::sleep_for(std::chrono::milliseconds(phase(rng)));
      { std::ofstream(root + "/tmp/probe", std::ios::binary) << "Subject: Mail Probe " << token << "\r\n\r\nhi"; }
      const Clock::time_point renamed = Clock::now();
      fs::rename(root + "/tmp/probe", root + "/new/probe");
      auto found = asio::co_spawn(
          io,
          [channel]() -> asio::awaitable<Clock::time_point> {
            auto [ec, t] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
            co_return ec ? Clock::time_point{} : t.at;
          },
          asio::use_future);
      const Clock::time_point detected = found.get();
      if (detected == Clock::time_point{}) state.SkipWithError("not found");
      delays.push_back(std::chrono::duration<double, std::milli>(detected - renamed).count());
    }
  }
  if (watcher) watcher->Close();
  work.reset();
  io.stop();
  runner.join();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(devnull);
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) { return delays[std::min(delays.size() - 1, static_cast<size_t>(q * delays.size()))]; };
  state.counters["probes"] = static_cast<double>(delays.size());
  state.counters["p50_ms"] = at(0.5);
  state.counters["p95_ms"] = at(0.95);
}

void BM_DetectionDelayWatched(benchmark::State& state) { detectionDelay(state, true, 100); }
void BM_DetectionDelayPolledOnly(benchmark::State& state) { detectionDelay(state, false, 20); }

// A directory of its own for the benchmarks below, which need none of the
// big Maildir's files; removed at exit.
struct ScratchDir {
  ~ScratchDir() { fs::remove_all(root); }
  std::string root = makeTempDir();
};

const std::string& scratch() {
  static ScratchDir d;
  return d.root;
}

// Standard error sent into a temporary file while it lives, so the check
// lines a benchmark writes can be counted.
class StderrToFile {
 public:
  StderrToFile() {
    std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    path_ = base + "/pellor-bench-stderr.XXXXXX";
    fd_ = ::mkstemp(path_.data());
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::string Text() const {
    std::ifstream f(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
  int fd_ = -1, saved_ = -1;
};

size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void BM_JunkFolderCheckLine(benchmark::State& state) {
  const std::string junk = scratch() + "/junk/.Junk";
  for (const char* sub : {"/new", "/cur"}) fs::create_directories(junk + sub);
  const std::string spam(5000, 's');
  for (int i = 0; i < 2000; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "/cur/1700000000.M%06dP1.mx.example.org,S=5000:2,S", i);
    std::ofstream(junk + name, std::ios::binary) << spam;
  }
  // The probe begins well after the spam came.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  double lineBytes = 0, filesRead = 0;
  for (auto _ : state) {
    StderrToFile err;
    metrics::maildir::SharedCheck check(junk + "/new", {}, junk + "/cur");
    auto ticket = check.Enqueue({junk, kToken, std::chrono::steady_clock::now(), true});
    if (check.Serve(*ticket)) state.SkipWithError("unexpected outcome");
    lineBytes += static_cast<double>(err.Text().size());
    filesRead += static_cast<double>(check.stats().filesRead);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["line_bytes"] = lineBytes / n;
  state.counters["files_read_first"] = filesRead / n;
}

void BM_WokenCheckLines(benchmark::State& state) {
  const std::string root = scratch() + "/busy";
  for (const char* sub : {"/new", "/tmp"}) fs::create_directories(root + sub);
  const std::string newDir = metrics::maildir::NewDirOf(root);
  constexpr int kFilesIn = 554;
  constexpr auto kOver = std::chrono::milliseconds(3000);
  double lines = 0, bytes = 0;
  for (auto _ : state) {
    StderrToFile err;
    {
      asio::io_context io;
      auto work = asio::make_work_guard(io);
      std::thread runner([&] { io.run(); });
      async::LanePool pool;
      metrics::maildir::Maildirs maildirs(pool);
      auto channel = metrics::delivery::StartDeliveryPoller(
          io.get_executor(), maildirs, root, kToken,
          {.period = std::chrono::seconds(1), .lifetime = std::chrono::minutes(1), .disableDeletion = true});
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kFilesIn; ++i) {
        std::this_thread::sleep_until(start + kOver * i / kFilesIn);
        const std::string name = "/" + std::to_string(start.time_since_epoch().count()) + "." + std::to_string(i);
        { std::ofstream(root + "/tmp" + name, std::ios::binary) << "Subject: unrelated\r\n\r\nhi"; }
        fs::rename(root + "/tmp" + name, root + "/new" + name);
        maildirs.Wake(newDir);  // what the watch on new/ does
      }
      work.reset();
      io.stop();
      runner.join();
    }
    const std::string text = err.Text();
    lines += static_cast<double>(countOf(text, "Checking maildir: "));
    bytes += static_cast<double>(text.size());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["lines"] = lines / n;
  state.counters["bytes"] = bytes / n;
}

void BM_HeapHeldPerMaildir(benchmark::State& state) {
  constexpr int kMaildirs = 300;
  const std::string root = scratch() + "/many";
  for (int i = 0; i < kMaildirs; ++i) {
    fs::create_directories(root + "/" + std::to_string(i) + "/new");
    std::ofstream(root + "/" + std::to_string(i) + "/new/mail", std::ios::binary) << "Subject: other\r\n\r\nhi";
  }
  double held = 0;
  for (auto _ : state) {
    StderrToFile err;
    async::LanePool pool;
    const int64_t before = HeapBytes();
    {
      metrics::maildir::Maildirs maildirs(pool);
      for (int i = 0; i < kMaildirs; ++i) {
        auto site = maildirs.Site(root + "/" + std::to_string(i));
        auto ticket = site->check().Enqueue({root, kToken, std::chrono::steady_clock::now(), true});
        if (site->check().Serve(*ticket)) state.SkipWithError("unexpected outcome");
      }
      held += static_cast<double>(HeapBytes() - before);
    }
  }
  state.counters["held_bytes_per_maildir"] = held / static_cast<double>(state.iterations()) / kMaildirs;
}

void BM_CheckTokenInNone(benchmark::State& state) { check(state, "none", false); }
void BM_CheckTokenInLast(benchmark::State& state) { check(state, "last", true); }

BENCHMARK(BM_CheckTokenInNone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckTokenInLast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TenProbesInARow)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DetectionDelayWatched)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DetectionDelayPolledOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_JunkFolderCheckLine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WokenCheckLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HeapHeldPerMaildir)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
