// Cost of one Maildir check on a big new/ directory: 10,000 files of 20 KB,
// the token in none of them or in the last one (the worst cases: every file
// is read to its end). The files stay in the page cache after the first
// pass, so this measures our work, not the disk. "peak_heap_bytes" is the
// most heap memory the check held at any moment beyond what was held before
// it: the listing, the log line and the one read buffer, whatever the sizes
// of the files. The check's log line goes to /dev/null.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "heap_peak.h"
#include "metrics/maildir/check.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;
constexpr size_t kFileSize = 20 * 1000;
const std::string kToken = "Q7nbWkR2xVd0pLs9TgHe4YuJ1cAfMz8oIq3N6rBv";

// The Maildir, made once per run and removed at exit.
struct BigMaildir {
  BigMaildir() {
    std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    std::string tmpl = base + "/pellor-maildir-bench.XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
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

void BM_CheckTokenInNone(benchmark::State& state) { check(state, "none", false); }
void BM_CheckTokenInLast(benchmark::State& state) { check(state, "last", true); }

BENCHMARK(BM_CheckTokenInNone)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckTokenInLast)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
