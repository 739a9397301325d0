// pellor: measures end-to-end mail delivery and serves it as Prometheus metrics.
//
// Start-up happens here, explicitly and in a fixed order, so no object's
// construction depends on another translation unit's static initialisation.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/signal.h"
#include "async/spawn.h"
#include "cli/parser.h"
#include "config/flags.h"
#include "exporter/flags.h"
#include "exporter/registry.h"
#include "logger/logger.h"
#include "logger/std_logger.h"
#include "metrics/build_info.h"
#include "metrics/collector.h"
#include "metrics/config_loader.h"
#include "metrics/config_validate.h"
#include "metrics/reload_metrics.h"
#include "metrics/reloader.h"
#include "server/http_options.h"
#include "server/lifecycle.h"
#include "server/ratelimit_options.h"
#include "server/server.h"

#ifndef PELLOR_VERSION
#define PELLOR_VERSION "1.0.0"
#endif

namespace {

// How long the entry point waits, after Stop, for the Run task to hand over
// its result. Run returns as soon as the listener is closed, which Stop has
// just asked for; the bound only keeps a wedged io thread from holding the
// exit.
constexpr auto kRunHandOver = std::chrono::seconds(2);

// The threads of the probing context (see main).
constexpr unsigned kProbingThreads = 2;

// Threads that run an io_context's tasks and completion handlers.
class IoThreads {
 public:
  IoThreads(boost::asio::io_context& io, unsigned n) : guard_(io.get_executor()) {
    // The threads outlive this object (see below): they hold the io_context,
    // which lives as long as the process, never `this`.
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([&io] { runCatching(io); });
  }
  // Threads are left running: the process ends with them.
  ~IoThreads() {
    for (auto& t : threads_) t.detach();
  }

 private:
  // Tasks catch their own exceptions (async::Spawn), but a library's
  // completion handler can throw outside any task, straight out of run().
  // That loses the operation it belonged to, not the service: log it and
  // keep the thread serving.
  static void runCatching(boost::asio::io_context& io) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        logger::Errorf("io thread: a completion handler ended by an exception: {}", e.what());
      } catch (...) {
        logger::Errorf("io thread: a completion handler ended by an exception");
      }
    }
  }

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// glibc's defaults suit short programs better than a server whose big blocks
// (encoded bodies, a gather's series) come and go with every scrape:
// - Every thread that allocates gets an arena of its own, up to eight per
//   core, and memory freed into one arena is reused by no other: each io
//   thread would keep its own peak. One arena for all (small blocks still
//   come from each thread's own cache without a lock) costs no measurable
//   throughput here and saves a few hundred KiB.
// - Blocks above the mapping threshold get pages of their own, returned
//   when freed; but the threshold rises to the largest block freed so far,
//   so after the first scrape the bodies come from the heap and their pages
//   stay resident and fragmented. A fixed threshold keeps big blocks mapped.
void tuneHeap() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

// The soft descriptor limit up to the hard one. Under systemd the soft limit
// is 1,024 unless the unit says otherwise, while every connection, HTTP or
// SMTP, every Maildir file and every log takes a descriptor: at 1,024 a few
// hundred idle scrapers were enough to make probes fail to connect. The hard
// limit is what the administrator allows; the soft one is only a default
// for programs that use select(), which this one does not.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t from = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    logger::Warnf("Cannot raise the descriptor limit from {} to {}: {}", from, limit.rlim_max, std::strerror(errno));
}

// The whole life of the service; gives the error that ended it, if any.
utils::Error Run(const std::string& name, const std::string& version, server::Environment env,
                 boost::asio::io_context& probing) {
  logger::InitDefaultLog();
  raiseDescriptorLimit();
  // Shared with the Run task, which may still be finishing when this
  // function returns: the Server lives until both are done with it.
  std::shared_ptr<server::Server> srv = server::NewServer(name, version, env);
  srv->PrintVersion();
  if (utils::Error err = srv->SetUp()) {
    logger::Errorf("SetUp error: {}", err.Text());
    return err;
  }
  // Reading the configuration files left holes all over the heap; hand
  // their pages back before serving starts.
  malloc_trim(0);

  // HTTP connections, gathers, signals: every core may serve scrapes.
  IoThreads serving(*env.io, std::max(2u, std::thread::hardware_concurrency()));
  IoThreads probingThreads(probing, kProbingThreads);
  // Error is written by the Run task and read here only once that task has
  // said it is done (the promise orders the two); an Exit from the signal
  // watcher may wake this thread before Run has even returned.
  std::promise<void> runDone;
  std::future<void> runEnded = runDone.get_future();
  std::thread([srv, done = std::move(runDone)]() mutable {
    utils::Error err;
    try {
      err = srv->Run();
    } catch (...) {
      // A bug in serving ends serving, as a serving error would; the stop
      // still runs.
      err = utils::Error(async::EscapedExceptionText("run", std::current_exception()));
    }
    if (err) {
      logger::Errorf("Run error: {}", err.Text());
      srv->Error = err;
    }
    srv->Exit();
    done.set_value();
  }).detach();

  srv->WaitForExit();
  srv->Stop();
  const bool handedOver = runEnded.wait_for(kRunHandOver) == std::future_status::ready;
  if (!handedOver) logger::Warnf("Run did not return after the stop; its result is lost");
  logger::Infof("Exit exporter server completed");
  return handedOver ? srv->Error : utils::Error();
}

}  // namespace

int main(int argc, char** argv) {
  tuneHeap();  // before any thread or allocation of ours
  async::IgnoreBrokenPipes();
  // Static set-up, in dependency order.
  cli::Parser parser(argv[0] ? argv[0] : "pellor");
  config::Flags configFlags = config::RegisterFlags(parser);
  exporter::Flags exporterFlags = exporter::RegisterFlags(parser);
  static exporter::Registry registry;  // lives as long as the process
  static boost::asio::io_context io;
  // Probers, SMTP submissions, pollers, IMAP sessions and the inotify
  // readers run on a context of their own, apart from the HTTP side, so
  // that a scrape's gather and encoding never delay a probe's steps (and
  // its measured durations). Its hint of one thread makes a handler that
  // queues the next one run it itself, instead of waking the other thread
  // for each of a probe's many short steps: at 1,000 servers that wake
  // cost a quarter of the CPU of a probe. The second thread still takes
  // what the file lanes hand back while the first waits on the network, so
  // a machine under load gives probing the share of two threads.
  static boost::asio::io_context probing(1);

  // The collector keeps its own copy of the probe configuration; the one
  // read here goes at the end of the lambda rather than living as long as
  // main (at 10,000 servers it is megabytes).
  static std::unique_ptr<prom::LabeledGaugeVec> buildInfo;
  static std::unique_ptr<metrics::ReloadMetrics> reloadMetrics;
  static bool statusPagesAsked = false;
  static std::unique_ptr<metrics::Collector> collector = [] {
    utils::Result<metrics::Config> loaded = metrics::loadConfig(metrics::kProbeConfigPath);
    if (!loaded) logger::Fatalf("{}{}", metrics::kLoadFailed, loaded.error().Text());
    if (utils::Error err = metrics::ValidateConfig(*loaded)) logger::Fatalf("{}", err.Text());
    statusPagesAsked = loaded->ProbeHistory.value_or(0) > 0;
    if (loaded->ExtendedMetrics) {
      buildInfo = metrics::NewBuildInfo(PELLOR_VERSION);
      reloadMetrics = std::make_unique<metrics::ReloadMetrics>();
    }
    return metrics::NewCollector(probing, *loaded);
  }();
  exporter::Register(registry, collector.get());
  if (buildInfo) exporter::Register(registry, buildInfo.get());
  if (reloadMetrics) exporter::Register(registry, reloadMetrics.get());
  // From here on a SIGHUP reloads the probe configuration instead of ending
  // the process; the reload itself runs on the reloader's thread.
  static metrics::Reloader reloader(*collector, metrics::kProbeConfigPath, reloadMetrics.get());
  async::HandleHangups(io, [] { reloader.ReloadInBackground(nullptr); });

  server::RateLimitFlags rateLimitFlags = server::RegisterRateLimitFlags(parser);
  server::HttpFlags httpFlags = server::RegisterHttpFlags(parser);
  server::LifecycleFlags lifecycleFlags = server::RegisterLifecycleFlags(parser);

  server::Environment env;
  env.parser = &parser;
  env.args.assign(argv + 1, argv + argc);
  env.configFlags = configFlags;
  env.exporterFlags = exporterFlags;
  env.rateLimitFlags = rateLimitFlags;
  env.httpFlags = httpFlags;
  env.lifecycleFlags = lifecycleFlags;
  env.reload = [](std::function<void(const utils::Error&)> done) { reloader.ReloadInBackground(std::move(done)); };
  env.history = &collector->history();
  env.statusPagesAsked = statusPagesAsked;
  env.registry = &registry;
  env.io = &io;

  utils::Error err = Run("pellor", PELLOR_VERSION, env, probing);
  std::fflush(stdout);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::fflush(stderr);
  }
  // Tasks still running (probers, pollers, idle connections) end with the
  // process; no destructor may race them.
  _exit(err ? 1 : 0);
}
