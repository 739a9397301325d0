// The endpoint with a web configuration file, as its clients meet it: a real
// Prometheus scraping over HTTPS with basic auth (up with the right
// password, down with a 401 with a wrong one), and curl against client
// certificate checking.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "support/http_client.h"
#include "support/pellor_config.h"
#include "support/process.h"
#include "support/test_ca.h"

using namespace testsupport;
using ::testing::HasSubstr;

namespace {

// This must stay the hash of the password that the good job sends below, so the two have to change
// together.
constexpr const char* kHash = "$2b$04$sNZfQ5V0evaXyRv9gSOYZeumxTfbEDgMrk2I6Jy3gfaVZpkWEFeKa";  // "secret"
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kCurl = "/usr/bin/curl";

// Every test gets its own authority, directory and process handle. Members are destroyed in
// reverse order, so the handle goes before the directory that holds the keys and configuration.
// StartPellorWith has to run before Curl, which builds its URL from cfg.port.
class WebSecurity : public ::testing::Test {
 protected:
  // Starts pellor with `webYaml` as its web configuration and a certificate
  // for 127.0.0.1, and waits until it listens.
  void StartPellorWith(const std::string& webYaml) {
    const TlsIdentity identity = ca.Issue({"127.0.0.1"});
    dir.Write("server.crt", identity.certPem);
    dir.Write("server.key", identity.keyPem);
    // The caller's text follows the tls_server_config block directly, so its indentation decides
    // where it lands: lines indented by two spaces, such as client_auth_type, continue that block,
    // while basic_auth_users at column zero starts a new top-level key.
    dir.Write("web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n" + webYaml);
    cfg.port = FreePort();
    cfg.logPath = dir.File("exporter.log");
    dir.Write("pellor.yaml", cfg.Yaml());
    pellor =
        StartPellor(dir, cfg.Yaml(), {"--config", dir.File("pellor.yaml"), "--web.config.file", dir.File("web.yml")});
    // A failing ASSERT only returns from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test too.
    ASSERT_TRUE(pellor->WaitForStdoutText("Listening and serving pellor on [https://127.0.0.1:", 10s))
        << pellor->Stderr();
    // A bare TCP connection is enough; as no TLS handshake is attempted, the check also works when
    // client certificates are required.
    ASSERT_TRUE(Eventually([&] {
      std::string error;
      const int fd = ConnectBlocking("127.0.0.1", cfg.port, 1s, error);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    })) << pellor->Stderr();
  }

  // curl's exit status and what -w printed (the HTTP status).
  std::pair<int, std::string> Curl(std::vector<std::string> args) {
    // The body goes to /dev/null so that stdout holds nothing but the status code. The limit of 5
    // s is shorter than the 10 s wait below, which lets curl give up by itself and report its own
    // exit status.
    std::vector<std::string> argv = {kCurl,       "-sS", "--max-time",   "5",        "-o",
                                     "/dev/null", "-w",  "%{http_code}", "--cacert", ca.CaFile()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("https://127.0.0.1:" + std::to_string(cfg.port) + "/metrics");
    Process curl(argv);
    std::optional<int> status = curl.Wait(10s);
    // -1 means that curl had not ended within the wait, which keeps it apart from an exit status.
    return {status.value_or(-1), curl.Stdout()};
  }

  TestCa ca;
  TempDir dir;
  PellorConfig cfg;
  std::unique_ptr<Process> pellor;
};

// The target of `job` in Prometheus' /api/v1/targets answer: its health and
// its last error, or nothing while Prometheus does not list it yet.
struct Target {
  std::string health, lastError;
};
// This is a text search, not a JSON parse: it takes the first health and lastError after the pool
// name, so it relies on Prometheus writing scrapePool ahead of both in a target. The error text is
// kept up to its first quote character.
std::optional<Target> TargetOf(const std::string& json, const std::string& job) {
  const std::string pool = "\"scrapePool\":\"" + job + "\"";
  const size_t at = json.find(pool);
  if (at == std::string::npos) return std::nullopt;
  const std::string rest = json.substr(at);
  std::smatch health, error;
  if (!std::regex_search(rest, health, std::regex("\"health\":\"([a-z]+)\""))) return std::nullopt;
  std::regex_search(rest, error, std::regex("\"lastError\":\"([^\"]*)\""));
  return Target{health[1], error.empty() ? "" : error[1].str()};
}

TEST_F(WebSecurity, PrometheusScrapesOverHttpsWithBasicAuth) {
  if (::access(kPrometheus, X_OK) != 0) GTEST_SKIP() << kPrometheus << " is not installed (scripts/install-deps)";
  ASSERT_NO_FATAL_FAILURE(StartPellorWith(std::string("basic_auth_users:\n  prometheus: \"") + kHash + "\"\n"));

  // The two jobs differ only in name and password and scrape the same address, so a difference in
  // health comes down to the password.
  auto job = [&](const std::string& name, const std::string& password) {
    return "  - job_name: " + name +
           "\n    scheme: https\n    basic_auth:\n      username: prometheus\n      password: " + password +
           "\n    tls_config:\n      ca_file: " + ca.CaFile() +
           "\n    static_configs:\n      - targets: [\"127.0.0.1:" + std::to_string(cfg.port) + "\"]\n";
  };
  dir.Write("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n" +
                                  job("good", "secret") + job("bad", "wrong"));
  // Prometheus takes no port 0: a port free a moment ago, again if another
  // program took it meanwhile.
  std::unique_ptr<Process> prometheus;
  int port = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port = FreePort();
    prometheus = std::make_unique<Process>(std::vector<std::string>{
        kPrometheus, "--config.file=" + dir.File("prometheus.yml"), "--storage.tsdb.path=" + dir.File("tsdb"),
        "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"});
    // Wait(0ms) asks whether the process has ended without blocking, so a Prometheus that exits
    // early stops the polling at once instead of using up the 10 s.
    const bool ready = Eventually(
        [&] { return HttpGet("127.0.0.1", port, "/-/ready").status == 200 || prometheus->Wait(0ms).has_value(); }, 10s);
    if (ready && !prometheus->Wait(0ms)) break;
    // Only a port clash earns another attempt; if Prometheus ended or stayed unready for another
    // reason, the test fails here with its stderr.
    ASSERT_THAT(prometheus->Stderr(), HasSubstr("address already in use"));
  }

  std::optional<Target> good, bad;
  const bool settled = Eventually(
      [&] {
        const std::string json = HttpGet("127.0.0.1", port, "/api/v1/targets").body;
        good = TargetOf(json, "good");
        bad = TargetOf(json, "bad");
        // A listed target has no verdict until its first scrape, so polling goes on until both
        // have settled. good and bad live outside the lambda because the failure message prints
        // their last state.
        return good && bad && good->health == "up" && bad->health == "down";
      },
      10s);
  ASSERT_TRUE(settled) << "good: " << (good ? good->health + " " + good->lastError : "unlisted")
                       << "\nbad: " << (bad ? bad->health + " " + bad->lastError : "unlisted") << "\nprometheus:\n"
                       << prometheus->Stderr();
  EXPECT_EQ(good->lastError, "");
  // The 401 proves that the job is down because its password was refused and not because of a TLS
  // or connection error.
  EXPECT_THAT(bad->lastError, HasSubstr("401"));
}

TEST_F(WebSecurity, CurlNeedsAClientCertificateWhenOneIsRequired) {
  if (::access(kCurl, X_OK) != 0) GTEST_SKIP() << kCurl << " is not installed (scripts/install-deps)";
  ASSERT_NO_FATAL_FAILURE(
      StartPellorWith("  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + ca.CaFile() + "\n"));
  // The same authority signs the server and the client certificate, and pellor is given it as
  // client_ca_file, so this certificate passes the check.
  const TlsIdentity client = ca.Issue({"scraper"}, std::chrono::hours(1), TestCa::Use::Client);
  dir.Write("client.crt", client.certPem);
  dir.Write("client.key", client.keyPem);

  auto with = Curl({"--cert", dir.File("client.crt"), "--key", dir.File("client.key")});
  EXPECT_EQ(with.first, 0);
  EXPECT_EQ(with.second, "200");
  auto without = Curl({});
  EXPECT_NE(without.first, 0) << "refused in the handshake";
  // curl prints 000 when it got no HTTP response at all, so the refusal came from TLS and not as
  // an HTTP status like 401.
  EXPECT_EQ(without.second, "000");
}

}  // namespace
