/*
 * Builds the HTTP service from options and configuration, then runs and stops it. SetUp has to
 * succeed before Run or Stop, because both dereference server_, which is filled only near the end
 * of setupHttpServer. A request passes the optional web guard, then the router, and for the
 * metrics path and the status pages also the middleware in handlers_. The metrics answer is
 * deferred to exposition_, which is built over promReg_. Exit only raises a flag that wakes
 * WaitForExit; shutting down the HTTP server is left to a separate call of Stop.
 */
#include "server/server.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/signal.h"
#include "exporter/config_loader.h"
#include "logger/logger.h"
#include "logger/setup.h"
#include "prom/serve_metrics.h"
#include "ratelimit/rate_limiter.h"
#include "server/http/http_server.h"
#include "server/http/router.h"
#include "server/pages/favicon.h"
#include "server/pages/healthz.h"
#include "server/pages/landing_page.h"
#include "server/pages/status_pages.h"
#include "server/pages/status_request.h"
#include "server/ratelimit_middleware.h"
#include "server/web/guard.h"
#include "server/web/live_web_config.h"

namespace server {

namespace {
constexpr auto kShutdownGrace = std::chrono::seconds(1);

// Later gathers of the metrics run on the io threads like any other task.
prom::SharedExposition::Schedule scheduleOn(boost::asio::io_context* io) {
  // The returned function keeps the bare io pointer, so the io_context must outlive whatever holds
  // the schedule.
  return [io](std::chrono::steady_clock::duration delay, std::function<void()> work) {
    // A zero or negative delay still goes through the queue: post never runs the work inside the
    // caller, which may be holding locks or be deep in a call.
    if (delay <= delay.zero()) {
      boost::asio::post(*io, std::move(work));
      return;
    }
    // The handler holds a reference to its own timer. Without it the timer would be destroyed on
    // return, which cancels the wait and runs the work early.
    auto timer = std::make_shared<boost::asio::steady_timer>(*io, delay);
    // The error code is ignored, so the work also runs when the wait is cancelled.
    timer->async_wait([timer, work = std::move(work)](const boost::system::error_code&) { work(); });
  };
}

// The soft limit on open descriptors. Both "unlimited" and a failed query give UINT64_MAX, so the
// caller has one value for "no known limit".
uint64_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return limit.rlim_cur;
}
}  // namespace

// Reads env_.io rather than env.io, as env has been moved from; this works because env_ and
// promReg_ are declared before exposition_. This first exposition has no memory budget and is
// replaced during set-up.
Server::Server(std::string name, std::string version, Environment env)
    : Name(std::move(name)),
      Version(version.empty() ? "1.0.0" : std::move(version)),
      CommonConfig(),
      env_(std::move(env)),
      exposition_(std::make_unique<prom::SharedExposition>(promReg_, scheduleOn(env_.io), nullptr,
                                                         prom::SharedExposition::kIdleBodyKept)) {}

// Defined here because the header only forward-declares HttpServer, and unique_ptr needs the
// complete type to delete it.
Server::~Server() = default;

std::unique_ptr<Server> NewServer(const std::string& name, const std::string& version, Environment env) {
  return std::make_unique<Server>(name, version, std::move(env));
}

void Server::PrintVersion() const { logger::Infof("{} version: {}\n", Name, Version); }

// The order matters: parsing fills the option values, among them the configuration file's name,
// which loadConfig reads, and CommonConfig then feeds the logger and the HTTP side. A logging or
// HTTP error ends set-up.
utils::Error Server::SetUp() {
  parse();
  loadConfig();
  if (utils::Error err = setupLog()) {
    logger::Errorf("SetUp error: {}", err.Text());
    return err;
  }
  if (utils::Error err = setupHttpServer()) {
    logger::Errorf("SetUp error: {}", err.Text());
    return err;
  }
  // A failure here is only logged, and set-up goes on with what ExporterConfig holds.
  if (utils::Error err = exporter::Unpack(*env_.exporterFlags.configFile, ExporterConfig)) {
    logger::Errorf("Failed to unpack config: {}", err.Text());
    logger::Infof("Use default config");
  }
  logger::Infof("Using command-line parameters to override configuration parameters");
  // Assigned last, and whether or not the option was given, so the option's value replaces any
  // ScrapeUri from the file.
  ExporterConfig.ScrapeUri = *env_.configFlags.scrapeUri;
  return {};
}

void Server::parse() { env_.parser->Parse(env_.args); }

void Server::loadConfig() { exporter::LoadCommonConfig(*env_.exporterFlags.configFile, CommonConfig); }

utils::Error Server::setupLog() { return logger::SetupFromConfig(CommonConfig.Logging); }

// Returns an empty error for a usable path. "metrics" fails for its missing slash and "/healthz"
// for being taken. The empty check comes first so that path[0] is a real character.
utils::Error ValidateMetricsPath(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return utils::Error(fmt::format("invalid metricsPath \"{}\": it must begin with \"/\"", path));
  if (path == "/" || path == "/healthz" || path == "/favicon.ico")
    return utils::Error(fmt::format("invalid metricsPath \"{}\": the path is taken by another route", path));
  // The router sends every request for an unclean path on to its clean form,
  // so a route on such a path could never be reached.
  if (std::string clean = http::CleanPath(path); clean != path)
    return utils::Error(fmt::format(
        "invalid metricsPath \"{}\": it is not in clean form (requests for it are redirected to \"{}\")", path, clean));
  return {};
}

// Registers routes, prepares limits and builds the listener in local variables, and publishes
// server_ and routes_ only once the steps that can fail have passed. After an early return Route
// therefore still answers 503.
utils::Error Server::setupHttpServer() {
  exporter::RegisterPrometheus(promReg_, *env_.registry);

  // A path that would clash with another route is refused here rather than
  // left to shadow it.
  const std::string& metricsPath = CommonConfig.MetricsPath;
  if (utils::Error err = ValidateMetricsPath(metricsPath)) return err;

  auto router = std::make_shared<http::Router>();
  if (utils::Error err = router->Handle("/healthz", [this](const http::HttpRequest& r) { return healthzHandler(r); }))
    return err;
  if (utils::Error err = router->Handle(metricsPath, [this](const http::HttpRequest& r) { return ServeHTTP(r); }))
    return err;
  if (utils::Error err = routeStatusPages(*router)) return err;
  // The flag pointer is tested before its value, and without a reload function the route is not
  // registered even when the option is on.
  if (env_.lifecycleFlags.enable && *env_.lifecycleFlags.enable && env_.reload)
    if (utils::Error err = router->Handle(
            kReloadPath, [reload = env_.reload](const http::HttpRequest& r) { return ServeReload(reload, r); }))
      return err;

  if (*env_.rateLimitFlags.use) {
    utils::Duration interval = *env_.rateLimitFlags.interval;
    int64_t size = *env_.rateLimitFlags.size;
    auto limiter = ratelimit::NewRateLimiter(*env_.io, interval, size);
    if (!limiter) logger::Errorf("ratelimit middleware init error: {}", limiter.error().Text());
    // The routes above already exist, yet the limiter applies to them: their handlers read
    // handlers_ through `this` at each request. A failed limiter is passed on as null, which lets
    // requests through.
    Use({Ratelimit(limiter.value_or(nullptr), interval, size)});
  }

  if (utils::Error err = loadWebConfig()) return err;

  utils::Result<uint64_t> budget = MemoryBudgetBytes(env_.httpFlags);
  if (!budget) return budget.error();
  const uint64_t descriptors = descriptorLimit();
  utils::Result<size_t> cap = ConnectionCap(env_.httpFlags, descriptors);
  if (!cap) return cap.error();
  // Warns only when the cap is lower than what was asked for; the null test covers an option that
  // was not registered.
  if (env_.httpFlags.maxConnections && *cap < static_cast<uint64_t>(*env_.httpFlags.maxConnections))
    logger::Warnf("HTTP connections are capped at {}, not {}: the descriptor limit is {} and {} are kept for probing",
                  *cap, *env_.httpFlags.maxConnections, descriptors, ProbeDescriptorReserve(descriptors));
  http::HttpServerLimits limits;
  limits.maxConnections = *cap;
  // The listener's limits and the exposition take a bare pointer to this budget, so it is created
  // before both. As budget_ is declared before exposition_ and server_, it is also destroyed after
  // them.
  budget_ = std::make_unique<utils::MemoryBudget>(*budget);
  limits.budget = budget_.get();
  // Nothing is in flight before serving starts: the exposition takes the budget now.
  exposition_ = std::make_unique<prom::SharedExposition>(promReg_, scheduleOn(env_.io), budget_.get(),
                                                       prom::SharedExposition::kIdleBodyKept);

  std::string address = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  const bool tls = web_ && web_->Current()->tls;
  fmt::print(stdout, "Listening and serving {} on [{}://{}]\n", Name, tls ? "https" : "http", address);
  std::fflush(stdout);

  // Every route, and any added later, behind the same auth and headers.
  http::Handler routes = [router](const http::HttpRequest& r) { return router->Serve(r); };
  // The router is shared by pointer, so the "/" and "/favicon.ico" routes added further down are
  // behind the guard too. web_ must be loaded by now, or the guard would be left out.
  if (web_) routes = web::Guard(web_, std::move(routes));
  auto httpServer =
      std::make_unique<http::HttpServer>(*env_.io, CommonConfig.Address, CommonConfig.Port, routes, limits);
  // Each new connection looks at the files again: renewed certificates and
  // changed users apply without a restart.
  if (web_) httpServer->OnAccept([web = web_] { return web->Refresh()->tls; });

  std::vector<pages::LandingPageLinks> links = {{metricsPath, "Metrics"}, {"/healthz", "Health Check"}};
  auto page = pages::NewLandingPage("", Name, links, Version);
  if (!page) {
    logger::Errorf("Failed to create landing page: {}", page.error().Text());
    return page.error();
  }
  if (utils::Error err =
          router->Handle("/", [page = *std::move(page)](const http::HttpRequest& r) { return page.ServeHTTP(r); }))
    return err;
  if (utils::Error err = router->Handle(
          "/favicon.ico", [icon = pages::NewFavicon()](const http::HttpRequest& r) { return icon.ServeHTTP(r); }))
    return err;

  // The listener received its own copy of the handler above; this one serves Route, so both take
  // the same path through guard and router.
  server_ = std::move(httpServer);
  routes_ = std::move(routes);
  logger::Infof("Server is running on {}", address);
  return {};
}

// The status pages, behind the metrics path's middleware (the rate limiter):
// a page costs more than a scrape. A metrics path at or below /probes keeps
// its place, and the pages are not served.
utils::Error Server::routeStatusPages(http::Router& router) {
  if (!env_.history) return {};
  const std::string& metricsPath = CommonConfig.MetricsPath;
  // "/probes" and "/probes/x" clash with the pages, while "/probesx" does not, because the prefix
  // ends in a slash. A clash is no error: the metrics path wins, and the warning appears only if
  // the pages were asked for.
  if (metricsPath == pages::kStatusPath || metricsPath.starts_with(pages::kServerPathPrefix)) {
    if (env_.statusPagesAsked)
      logger::Warnf("The status pages are not served: the metrics path {} takes {}", metricsPath, pages::kStatusPath);
    return {};
  }
  // Both route handlers share this object and keep it alive after the function returns. They hold
  // `this` as well, so the Server must outlive the router.
  auto status = std::make_shared<pages::StatusPages>(*env_.history);
  if (utils::Error err = router.Handle(std::string(pages::kStatusPath), [this, status](const http::HttpRequest& r) {
        return RunMiddleware(handlers_, r, [&](const http::HttpRequest& q) { return status->ServeOverview(q); });
      }))
    return err;
  return router.Handle(std::string(pages::kServerPathPrefix), [this, status](const http::HttpRequest& r) {
    return RunMiddleware(handlers_, r, [&](const http::HttpRequest& q) { return status->ServeServer(q); });
  });
}

http::HttpResponse Server::healthzHandler(const http::HttpRequest& request) const {
  return pages::HealthzResponse(getName(), request);
}

http::HttpResponse Server::Route(const http::HttpRequest& request) const {
  // An empty routes_ means setupHttpServer has not completed; calling an empty std::function would
  // throw.
  if (!routes_) return http::PlainError(503, "503 service unavailable: the server is not set up");
  return routes_(request);
}

utils::Error Server::loadWebConfig() {
  // No option or an empty file name leaves web_ null, which means no guard and no TLS from a web
  // configuration. A file that fails to load stops set-up instead.
  if (!env_.httpFlags.webConfigFile || env_.httpFlags.webConfigFile->empty()) return {};
  utils::Result<std::unique_ptr<web::LiveWebConfig>> loaded = web::LiveWebConfig::Load(*env_.httpFlags.webConfigFile);
  if (!loaded) return loaded.error();
  web_ = *std::move(loaded);
  return {};
}

// Appends, so middleware runs in the order it was added. handlers_ has no lock and requests read
// it, so calls belong before serving starts.
void Server::Use(std::vector<HandlerFunc> middleware) {
  for (auto& m : middleware) handlers_.push_back(std::move(m));
}

http::HttpResponse Server::ServeHTTP(const http::HttpRequest& request) {
  return RunMiddleware(handlers_, request, [this](const http::HttpRequest& r) { return exposition(r); });
}

// Deferred: the scrape joins the gather under way, or runs one, when the
// connection finishes the answer; the exposition's answer is what it writes.
http::HttpResponse Server::exposition(const http::HttpRequest& request) {
  http::HttpResponse answer;
  // The two header values are copied because the lambda runs later, when the request may no longer
  // exist.
  answer.deferred = [this, accept = std::string(request.Header("Accept")),
                     acceptEncoding = std::string(request.Header("Accept-Encoding"))](http::Reply reply) {
    exposition_->Serve(accept, acceptEncoding, std::move(reply));
  };
  return answer;
}

// Signals lead to Exit, which wakes the waiting thread but does not itself end ListenAndServe;
// Stop does the shutdown.
utils::Error Server::Run() {
  async::HandleSignals(*env_.io, [this] { Exit(); });
  logger::Infof("{} sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  {}", Name);
  if (utils::Error err = server_->ListenAndServe()) {
    logger::Errorf("ListenAndServe Error: {}\n", err.Text());
    return err;
  }
  return {};
}

void Server::Exit() {
  // Later calls do nothing, so a signal and a failing Run may both call this. The flag changes
  // under the mutex so that a waiter cannot miss the wake-up between its test and its sleep.
  std::call_once(callback_, [this] {
    std::lock_guard lock(exitMu_);
    exitFired_ = true;
    exitCv_.notify_all();
  });
}

void Server::WaitForExit() {
  std::unique_lock lock(exitMu_);
  // The predicate covers an Exit that came before the wait, which returns at once, and spurious
  // wake-ups.
  exitCv_.wait(lock, [this] { return exitFired_; });
}

void Server::Stop() {
  logger::Infof("Stopping Server");
  logger::LogOutput("Shutting down server...");
  // An error, a timeout and a clean stop are told apart only in the log; the caller gets no
  // result.
  utils::Result<http::HttpServer::ShutdownOutcome> stopped = server_->Shutdown(kShutdownGrace);
  if (!stopped)
    logger::Errorf("Server Shutdown Error: {}", stopped.error().Text());
  else if (*stopped == http::HttpServer::ShutdownOutcome::TimedOut)
    logger::Warnf("Server shutdown timed out");
  else
    logger::Infof("Server gracefully stopped");
}

}  // namespace server
