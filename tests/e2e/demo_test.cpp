// The demo of `make run` on a machine without a probe configuration:
// scripts/run-demo starts pellor-mailsink and the exporter the way `make run`
// does, and the exporter must see its probes delivered.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>

#include "support/http_client.h"
#include "support/process.h"

using namespace testsupport;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

TEST(Demo, ProbesThroughTheMailSinkAndLeavesNothingBehind) {
  TempDir tmp;  // the demo's own directory goes in here
  const int port = FreePort();
  Process demo({std::string(PELLOR_SOURCE_DIR) + "/scripts/run-demo", "--port", std::to_string(port), PellorBinary(),
                std::string(PELLOR_BINARY_DIR) + "/pellor-mailsink"},
               {"TMPDIR=" + tmp.path()});
  ASSERT_TRUE(demo.WaitForStdoutText("Ctrl-C stops both", 120s)) << demo.Stdout() << demo.Stderr();
  std::smatch m;
  const std::string banner = demo.Stdout();
  ASSERT_TRUE(std::regex_search(banner, m, std::regex("all files in (\\S+)"))) << banner;
  const fs::path dir = m[1].str();
  EXPECT_THAT(banner, HasSubstr("http://127.0.0.1:" + std::to_string(port) + "/metrics"));

  // The script scraped once, so the first probe comes 10 s later (the
  // deadline leaves room for a loaded machine).
  std::string body;
  const bool delivered = Eventually(
      [&] {
        body = HttpGet("127.0.0.1", port, "/metrics").body;
        return SeriesValue(body, "mail_deliver_success{server=\"demo\"}") == 1.0;
      },
      90s);
  ASSERT_TRUE(delivered) << body << demo.Stderr();
  EXPECT_GT(SeriesValue(body, "mail_last_send_duration_seconds{server=\"demo\"}").value_or(0), 0);
  EXPECT_GT(SeriesValue(body, "mail_last_deliver_duration_seconds{server=\"demo\"}").value_or(0), 0);
  EXPECT_THAT(demo.Stderr(), HasSubstr("pellor-mailsink: delivered new/"));
  // The gauge is set just before the line is written: wait for it.
  EXPECT_TRUE(demo.WaitForStderrText("Mail delivered successfully for config: demo", 20s)) << demo.Stderr();
  // The poller removed the probe it found (the next one comes 10 s later).
  EXPECT_TRUE(Eventually([&] { return fs::is_empty(dir / "Maildir" / "new"); }, 20s));

  demo.Signal(SIGTERM);
  EXPECT_EQ(demo.Wait(60s), 0) << demo.Stderr();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "left behind in " << tmp.path();
}

}  // namespace
