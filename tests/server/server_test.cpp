// The Server in-process: what SetUp makes of the configuration file and the
// command line, the middleware list of the metrics path, and the route table
// it serves once running. Start-up order, signals and exit statuses need the
// real process: tests/e2e.

#include "server/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <thread>

#include "logger/logger.h"
#include "server/web/guard.h"
#include "support/http_client.h"
#include "support/process.h"
#include "utils/base64.h"

namespace {

using namespace std::chrono_literals;
using server::http::HttpRequest;
using server::http::HttpResponse;
using ::testing::HasSubstr;

// The answer as a connection would write it, finished on this thread: with
// nothing else under way the exposition gathers on the caller's thread.
HttpResponse Finished(HttpResponse answer) {
  std::optional<HttpResponse> done;
  std::move(answer).Finish([&done](HttpResponse finished) { done = std::move(finished); });
  EXPECT_TRUE(done) << "not finished at once";
  return done ? *std::move(done) : HttpResponse{};
}

// Threads that run `io` until the end of the scope.
class IoThreads {
 public:
  explicit IoThreads(boost::asio::io_context& io) : io_(io), work_(io.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // SetUp moved the application logger into the temporary directory.
    logger::InitDefaultLog();
  }

  // A Server reading `yaml` (top-level keys) as its configuration file, with
  // the log inside the temporary directory, and `args` after --config.
  std::unique_ptr<server::Server> Make(const std::string& yaml, std::vector<std::string> args = {}) {
    dir_.Write("pellor.yaml", "log:\n  log_path: " + dir_.File("exporter.log") + "\n" + yaml);
    cli::Parser& parser = *parsers_.emplace_back(std::make_unique<cli::Parser>("pellor"));
    server::Environment env;
    env.parser = &parser;
    env.configFlags = config::RegisterFlags(parser);
    env.exporterFlags = exporter::RegisterFlags(parser);
    env.rateLimitFlags = server::RegisterRateLimitFlags(parser);
    env.httpFlags = server::RegisterHttpFlags(parser);
    env.args = {"--config", dir_.File("pellor.yaml")};
    env.args.insert(env.args.end(), args.begin(), args.end());
    env.registry = &registry_;
    env.io = &io_;
    return server::NewServer("pellor", "", env);
  }

  std::string Log() const { return testsupport::ReadFile(dir_.File("exporter.log")); }

  boost::asio::io_context io_;
  exporter::Registry registry_;
  testsupport::TempDir dir_;
  std::vector<std::unique_ptr<cli::Parser>> parsers_;  // each outlives its Server
};

TEST_F(ServerTest, AnEmptyVersionBecomesTheBuildVersion) {
  EXPECT_EQ(server::NewServer("pellor", "", {})->Version, "1.0.0");
  EXPECT_EQ(server::NewServer("pellor", "2.3.4", {})->Version, "2.3.4");
}

TEST_F(ServerTest, SetUpRefusesAMetricsPathThatCannotBeARouteOfItsOwn) {
  struct Case {
    const char* yaml;
    std::string error;
  } cases[] = {
      {"metricsPath: metrics\n", "invalid metricsPath \"metrics\": it must begin with \"/\""},
      {"metricsPath: \"\"\n", "invalid metricsPath \"\": it must begin with \"/\""},
      {"metricsPath: /healthz\n", "invalid metricsPath \"/healthz\": the path is taken by another route"},
      {"metricsPath: /\n", "invalid metricsPath \"/\": the path is taken by another route"},
      {"metricsPath: /favicon.ico\n", "invalid metricsPath \"/favicon.ico\": the path is taken by another route"},
      // Every request for these is redirected to the clean form.
      {"metricsPath: /a//b\n",
       "invalid metricsPath \"/a//b\": it is not in clean form (requests for it are redirected to \"/a/b\")"},
      {"metricsPath: /a/./b\n",
       "invalid metricsPath \"/a/./b\": it is not in clean form (requests for it are redirected to \"/a/b\")"},
      {"metricsPath: /a/../metrics\n",
       "invalid metricsPath \"/a/../metrics\": it is not in clean form (requests for it are redirected to "
       "\"/metrics\")"},
      {"metricsPath: /m/.\n",
       "invalid metricsPath \"/m/.\": it is not in clean form (requests for it are redirected to \"/m\")"},
      {"metricsPath: //m/\n",
       "invalid metricsPath \"//m/\": it is not in clean form (requests for it are redirected to \"/m/\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto srv = Make(c.yaml);
    EXPECT_EQ(srv->SetUp().Text(), c.error);
    EXPECT_THAT(Log(), HasSubstr("SetUp error: " + c.error + "\n"));
  }
}

// The file sets everything but the scrape URI, which the command line
// always replaces, with the empty text when the option is not given.
TEST_F(ServerTest, SetUpTakesTheFileAndTheScrapeUriFromTheCommandLine) {
  const std::string yaml =
      "address: 127.0.0.2\nport: 9100\nmetricsPath: /probe\nscrape_uri: http://from-file\ninsecure: true\n";
  struct Case {
    std::vector<std::string> args;
    std::string scrapeUri;
  } cases[] = {
      {{}, ""},
      {{"-s", "http://from-cli"}, "http://from-cli"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scrapeUri);
    auto srv = Make(yaml, c.args);
    ASSERT_FALSE(srv->SetUp());
    EXPECT_EQ(srv->CommonConfig.Address, "127.0.0.2");
    EXPECT_EQ(srv->CommonConfig.Port, 9100);
    EXPECT_EQ(srv->CommonConfig.MetricsPath, "/probe");
    EXPECT_EQ(srv->ExporterConfig.ScrapeUri, c.scrapeUri);
    EXPECT_TRUE(srv->ExporterConfig.Insecure);
    const std::string log = Log();
    EXPECT_THAT(log, HasSubstr("Server is running on 127.0.0.2:9100\n"));
    EXPECT_THAT(log, HasSubstr("Using command-line parameters to override configuration parameters\n"));
  }
}

// SetUp puts the rate limiter first; Use appends after it, in the order
// given, and a refusal of the limiter keeps the later ones from running.
TEST_F(ServerTest, UseAppendsMiddlewareBehindTheRateLimiter) {
  auto srv = Make("", {"--use_ratelimit", "--rate_limit_size", "1", "--rate_limit_interval", "1h"});
  ASSERT_FALSE(srv->SetUp());
  std::vector<std::string> calls;
  auto note = [&calls](std::string name) { return [&calls, name](server::Request&) { calls.push_back(name); }; };
  srv->Use({note("a"), note("b")});
  srv->Use({note("c")});
  HttpRequest scrape;
  scrape.method = "GET";
  scrape.target = scrape.path = "/metrics";

  HttpResponse first = Finished(srv->ServeHTTP(scrape));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "c"}));

  HttpResponse refused = Finished(srv->ServeHTTP(scrape));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "rate limited");
  EXPECT_EQ(calls.size(), 3u) << "no middleware after the refusal ran";
}

// Running in-process on a free loopback port: the four routes as SetUp built
// them from a metrics path that ends in "/", so the metrics answer below it
// too, while its bare form is no metrics path and not redirected to one; then
// a stop with Exit called twice, as a signal racing a failure would.
TEST_F(ServerTest, RunServesTheRoutesBuiltFromTheConfiguration) {
  IoThreads threads(io_);
  const int port = testsupport::FreePort();
  auto srv = Make("port: " + std::to_string(port) + "\nmetricsPath: /probe/\n");
  ASSERT_FALSE(srv->SetUp());
  auto running = std::async(std::launch::async, [&srv] { return srv->Run(); });
  // A failed assertion below still stops the server, so Run returns.
  struct StopAtEnd {
    server::Server& srv;
    bool stopped = false;
    ~StopAtEnd() {
      if (!stopped) srv.Stop();
    }
  } stopAtEnd{*srv};
  ASSERT_TRUE(
      testsupport::Eventually([&] { return testsupport::HttpGet("127.0.0.1", port, "/healthz").status == 200; }, 10s));

  struct Case {
    const char* target;
    int status;
    const char* contentType;
  } cases[] = {
      {"/probe/", 200, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"/probe/below", 200, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"},
      {"/probe", 404, "text/plain; charset=utf-8"},
      {"/metrics", 404, "text/plain; charset=utf-8"},
      {"/healthz", 200, "application/json"},
      {"/", 200, "text/html; charset=UTF-8"},
      {"/favicon.ico", 200, "image/x-icon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    testsupport::HttpReply reply = testsupport::HttpGet("127.0.0.1", port, c.target);
    EXPECT_EQ(reply.status, c.status) << reply.error;
    EXPECT_EQ(reply.Header("Content-Type"), c.contentType);
  }
  EXPECT_THAT(testsupport::HttpGet("127.0.0.1", port, "/").body, HasSubstr("href=\"/probe/\""));

  srv->Exit();
  srv->Exit();
  srv->WaitForExit();
  srv->Stop();
  stopAtEnd.stopped = true;
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(running.get());
  EXPECT_THAT(Log(), HasSubstr("Server gracefully stopped\n"));
}

// With a web configuration every route answers 401 without credentials, and
// a refused scrape costs the rate limiter no token: only the authenticated
// scrapes below count against a bucket of one.
TEST_F(ServerTest, AWebConfigPutsEveryRouteBehindAuthBeforeTheRateLimiter) {
  dir_.Write("web.yml",
             "basic_auth_users:\n  prometheus: \"$2b$04$sNZfQ5V0evaXyRv9gSOYZeumxTfbEDgMrk2I6Jy3gfaVZpkWEFeKa\"\n");
  auto srv = Make("", {"--web.config.file", dir_.File("web.yml"), "--use_ratelimit", "--rate_limit_size", "1",
                       "--rate_limit_interval", "1h"});
  ASSERT_FALSE(srv->SetUp());
  EXPECT_THAT(Log(), HasSubstr("Web config file " + dir_.File("web.yml") + ": TLS off, basic auth on (1 user(s))\n"));
  auto get = [&](const std::string& path, const std::string& password) {
    HttpRequest r;
    r.method = "GET";
    r.target = r.path = path;
    if (!password.empty())
      r.headers.emplace_back("Authorization", "Basic " + utils::Base64Encode("prometheus:" + password));
    return Finished(srv->Route(r));
  };
  for (const char* path : {"/metrics", "/", "/healthz", "/favicon.ico", "/nowhere"}) {
    SCOPED_TRACE(path);
    for (const char* password : {"", "wrong"}) {
      HttpResponse refused = get(path, password);
      EXPECT_EQ(refused.status, 401);
      EXPECT_EQ(refused.Header("WWW-Authenticate"), server::web::kBasicChallenge);
    }
  }
  EXPECT_EQ(get("/healthz", "secret").status, 200);
  EXPECT_EQ(get("/metrics", "secret").status, 200) << "the 401s took no token";
  EXPECT_EQ(get("/metrics", "secret").status, 429);
}

TEST_F(ServerTest, AFaultyWebConfigFailsSetUpNamingTheFileAndTheKey) {
  dir_.Write("web.yml", "tls_server_config:\n  cert_file: a.crt\n  key_fil: a.key\n");
  auto srv = Make("", {"--web.config.file", dir_.File("web.yml")});
  const std::string expected =
      "web config file " + dir_.File("web.yml") + ": tls_server_config: unknown key \"key_fil\"";
  EXPECT_EQ(srv->SetUp().Text(), expected);
  EXPECT_THAT(Log(), HasSubstr("SetUp error: " + expected + "\n"));
}

}  // namespace
