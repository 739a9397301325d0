#pragma once
// The one Server of the process: set-up from the command line and the
// configuration file, the HTTP side, running and stopping.
// SetUp, the wait for the exit signal and Stop run on the main thread; Run
// runs on a thread of its own; Exit may be called from any thread.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/parser.h"
#include "config/flags.h"
#include "config/settings.h"
#include "exporter/config.h"
#include "exporter/flags.h"
#include "exporter/registry.h"
#include "prom/registry.h"
#include "prom/serve_metrics.h"
#include "server/http/message.h"
#include "server/http_options.h"
#include "server/lifecycle.h"
#include "server/ratelimit_options.h"
#include "server/request.h"
#include "utils/error.h"
#include "utils/memory_budget.h"

namespace boost::asio {
class io_context;
}

namespace metrics::history {
class ProbeHistory;
}

namespace server {

namespace http {
class HttpServer;
class Router;
}  // namespace http
namespace web {
class LiveWebConfig;
}

// What static set-up hands to the Server: the parser with every option
// registered, the option values, the process-wide metric registry and the
// io_context that carries every task.
struct Environment {
  cli::Parser* parser = nullptr;
  std::vector<std::string> args;  // the command line without the program name
  config::Flags configFlags;
  exporter::Flags exporterFlags;
  RateLimitFlags rateLimitFlags;
  HttpFlags httpFlags;
  LifecycleFlags lifecycleFlags;
  // What POST /-/reload runs, with --web.enable-lifecycle.
  ReloadFunc reload;
  // What the status pages (/probes) show; null: no such pages.
  const metrics::history::ProbeHistory* history = nullptr;
  // `probe_history` is set (and not 0) in the probe configuration: a
  // metrics path that takes the pages' paths is then worth a line.
  bool statusPagesAsked = false;
  exporter::Registry* registry = nullptr;
  boost::asio::io_context* io = nullptr;
};

class Server {
 public:
  Server(std::string name, std::string version, Environment env);
  ~Server();

  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  // Written by the Run thread before it calls Exit; read by others only after
  // that thread has ended (an earlier Exit, by a signal, can come first).
  utils::Error Error;
  config::Settings ExporterConfig;

  void PrintVersion() const;
  utils::Error SetUp();
  utils::Error Run();
  void Exit();
  void WaitForExit();
  void Stop();

  // The metrics path: middleware, then the exposition, whose answer is
  // deferred until finished (HttpResponse::Finish) unless middleware refused.
  http::HttpResponse ServeHTTP(const http::HttpRequest& request);
  void Use(std::vector<HandlerFunc> middleware);

  // What a connection's request gets once it has been read: the route table
  // SetUp made (path clean-up, the pages, the metrics path), behind the web
  // configuration's auth and headers when there is one. Lets the request
  // path be driven without a socket. Before a successful SetUp: 503.
  http::HttpResponse Route(const http::HttpRequest& request) const;

 private:
  void parse();
  void loadConfig();
  utils::Error setupLog();
  utils::Error setupHttpServer();
  utils::Error loadWebConfig();
  utils::Error routeStatusPages(http::Router& router);
  http::HttpResponse healthzHandler(const http::HttpRequest& request) const;
  http::HttpResponse exposition(const http::HttpRequest& request);
  const std::string& getName() const { return Name; }

  Environment env_;
  prom::Registry promReg_;
  // Bodies being written and large request heads; set by setupHttpServer.
  std::unique_ptr<utils::MemoryBudget> budget_;
  // Concurrent scrapes share gathers and bodies; its later gathers run on the io_context.
  std::unique_ptr<prom::SharedExposition> exposition_;
  std::vector<HandlerFunc> handlers_;
  std::unique_ptr<http::HttpServer> server_;
  // --web.config.file's settings, followed for changes; null without one.
  std::shared_ptr<web::LiveWebConfig> web_;
  // The route table, behind web_'s guard when set; set by setupHttpServer.
  std::function<http::HttpResponse(const http::HttpRequest&)> routes_;

  std::once_flag callback_;
  std::mutex exitMu_;
  std::condition_variable exitCv_;
  bool exitFired_ = false;
};

std::unique_ptr<Server> NewServer(const std::string& name, const std::string& version, Environment env);

// Whether a configured metrics path can serve as a route of its own.
utils::Error ValidateMetricsPath(const std::string& path);

}  // namespace server
