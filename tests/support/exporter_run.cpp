/*
 * Starts the server on a written configuration and reads its metrics page over loopback, reporting
 * trouble as GoogleTest failures. StartServing must succeed before the scrapes have anything to
 * talk to.
 */
#include "support/exporter_run.h"

#include <gtest/gtest.h>

#include "support/http_client.h"

namespace testsupport {

namespace {
constexpr const char* kHost = "127.0.0.1";
}

void StartServing(const TempDir& dir, const PellorConfig& cfg, std::unique_ptr<Process>& proc,
                  std::vector<std::string> env) {
  dir.Write("pellor.yaml", cfg.Yaml());
  proc = StartPellor(dir, cfg.Yaml(), {"--config", dir.File("pellor.yaml")}, std::move(env));
  ASSERT_TRUE(Eventually([&] { return HttpGet(kHost, cfg.port, "/healthz").status == 200; })) << proc->Stderr();
}

std::string ScrapeMetrics(int port) {
  HttpReply r = HttpGet(kHost, port, "/metrics");
  // Not fatal, so the body is still returned; under ScrapeMetricsUntil one non-200 scrape fails
  // the test even if a later one satisfies pred.
  EXPECT_EQ(r.status, 200) << r.error;
  return r.body;
}

std::string ScrapeMetricsUntil(int port, const Process& proc, const std::function<bool(const std::string&)>& pred,
                               std::chrono::milliseconds timeout) {
  std::string body;
  // The assignment inside the call keeps the very body that pred accepted.
  if (Eventually([&] { return pred(body = ScrapeMetrics(port)); }, timeout)) return body;
  ADD_FAILURE() << "no scrape satisfied the condition; last one:\n" << body << "\nstderr:\n" << proc.Stderr();
  return "";
}

}  // namespace testsupport
