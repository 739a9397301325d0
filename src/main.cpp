// pellor: measures end-to-end mail delivery and serves it as Prometheus metrics.
//
// Start-up happens here, explicitly and in a fixed order, so no object's
// construction depends on another translation unit's static initialisation.

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cli/parser.h"
#include "config/flags.h"
#include "exporter/flags.h"
#include "exporter/registry.h"
#include "logger/logger.h"
#include "logger/std_logger.h"
#include "metrics/collector.h"
#include "metrics/config_loader.h"
#include "server/ratelimit_options.h"
#include "server/server.h"

#ifndef PELLOR_VERSION
#define PELLOR_VERSION "1.0.0"
#endif

namespace {

std::string BaseName(const char* path) {
  std::string p = path ? path : "pellor";
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Threads that carry every task: HTTP connections, signals, probers, timers.
class IoThreads {
 public:
  explicit IoThreads(boost::asio::io_context& io) : io_(io), guard_(io.get_executor()) {
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // Threads are left running: the process ends with them.
  ~IoThreads() {
    for (auto& t : threads_) t.detach();
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// The whole life of the service; gives the error that ended it, if any.
utils::Error Run(const std::string& name, const std::string& version, server::Environment env) {
  logger::InitDefaultLog();
  auto srv = server::NewServer(name, version, env);
  srv->PrintVersion();
  if (utils::Error err = srv->SetUp()) {
    logger::Errorf("SetUp error: {}", err.Text());
    return err;
  }

  IoThreads threads(*env.io);
  std::thread runTask([&srv] {
    if (utils::Error err = srv->Run()) {
      logger::Errorf("Run error: {}", err.Text());
      srv->Error = err;
    }
    srv->Exit();
  });
  runTask.detach();

  srv->WaitForExit();
  srv->Stop();
  logger::Infof("Exit exporter server completed");
  return srv->Error;
}

}  // namespace

int main(int argc, char** argv) {
  // Static set-up, in dependency order.
  cli::Parser parser(BaseName(argv[0]));
  config::Flags configFlags = config::RegisterFlags(parser);
  exporter::Flags exporterFlags = exporter::RegisterFlags(parser);
  static exporter::Registry registry;  // lives as long as the process
  static boost::asio::io_context io;

  metrics::Config probeConfig;
  if (utils::Error err = metrics::loadConfig(metrics::kProbeConfigPath, probeConfig))
    logger::Fatalf("Failed to load config: {}", err.Text());
  if (utils::Error err = metrics::ValidateConfig(probeConfig)) logger::Fatalf("{}", err.Text());
  static std::unique_ptr<metrics::Collector> collector = metrics::NewCollector(io, probeConfig);
  exporter::Register(registry, collector.get());

  server::RateLimitFlags rateLimitFlags = server::RegisterRateLimitFlags(parser);

  server::Environment env;
  env.parser = &parser;
  env.args.assign(argv + 1, argv + argc);
  env.configFlags = configFlags;
  env.exporterFlags = exporterFlags;
  env.rateLimitFlags = rateLimitFlags;
  env.registry = &registry;
  env.io = &io;

  utils::Error err = Run("pellor", PELLOR_VERSION, env);
  std::fflush(stdout);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::fflush(stderr);
  }
  // Tasks still running (probers, pollers, idle connections) end with the
  // process; no destructor may race them.
  _exit(err ? 1 : 0);
}
