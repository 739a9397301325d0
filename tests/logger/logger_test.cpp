/*
 * Tests the process-wide logger from the outside: which levels pass, what a line carries, and
 * where it goes. Init sends lines in template form to a given Output, here a CaptureOutput, while
 * InitDefaultLog sends key-value lines to standard error, read back through a StderrCapture. Since
 * all tests share that one logger, the fixture puts the default back after each of them.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"

namespace {

using logger::Level;
using loggertest::CaptureOutput;
using loggertest::StderrCapture;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class LoggerTest : public ::testing::Test {
 protected:
  // Without this, a later test would inherit the level and the Output of the one before it.
  void TearDown() override { logger::InitDefaultLog(); }
};

// "error" counts as unknown too: only debug, info and warn are accepted, and anything else falls
// back to warn with two warnings.
TEST_F(LoggerTest, LevelTextsAreCaseInsensitiveAndUnknownOnesMeanWarn) {
  struct Case {
    const char* text;
    Level level;  // the most verbose level still written
    bool warned;  // the two "unknown level" lines were logged
  } cases[] = {
      {"info", Level::Info, false}, {"Info", Level::Info, false},   {"DEBUG", Level::Debug, false},
      {"warn", Level::Warn, false}, {"WARN", Level::Warn, false},   {"error", Level::Warn, true},
      {"", Level::Warn, true},      {"warning", Level::Warn, true}, {"Trace", Level::Warn, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto out = std::make_shared<CaptureOutput>();
    logger::Init(out, c.text);
    // The comparison relies on Level growing from Error to Debug. For "info", Error, Warn and Info
    // are enabled and Debug is not.
    for (Level l : {Level::Error, Level::Warn, Level::Info, Level::Debug})
      EXPECT_EQ(logger::Enabled(l), l <= c.level) << static_cast<int>(l);
    std::vector<std::string> lines = out->Lines();
    if (!c.warned) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // Both warnings reach the new output, in its template form.
    ASSERT_EQ(lines.size(), 2u);
    // The warning quotes the text in lower case, so "Trace" appears as "trace". The cast to
    // unsigned char is needed because tolower is undefined for negative values.
    std::string lower = c.text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_THAT(lines[0], StartsWith("[WARNING] "));
    EXPECT_THAT(lines[0], EndsWith("]:  unknown log level: " + lower + ", use default level: warn\n"));
    EXPECT_THAT(lines[1], EndsWith("]:  support level is [debug,info,warn]\n"));
  }
}

TEST_F(LoggerTest, DropsLinesBelowTheLevelAndRecordsTheCaller) {
  auto out = std::make_shared<CaptureOutput>();
  logger::Init(out, "info");
  logger::Debugf("not written {}", 1);
  // The Errorf call must stay on the very next line, as its own line number is what the entry has
  // to show.
  const int line = __LINE__ + 1;
  logger::Errorf("written {}", 2);
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("[ERROR] "));
  EXPECT_THAT(lines[0], EndsWith("  [" + std::string(__FILE__) + ":" + std::to_string(line) + "]:  written 2\n"));
}

TEST_F(LoggerTest, FieldsOfAnyTypeButErrorsAppear) {
  auto out = std::make_shared<CaptureOutput>();
  logger::Init(out, "debug");
  logger::Log(
      Level::Error, "Failed to write healthz response to client",
      {{"method", std::string("GET")}, {"path", std::string("/healthz")}, {"error", logger::Other{"broken pipe"}}});
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("]: method=GET path=/healthz  Failed to write healthz response to client\n"));
  EXPECT_THAT(lines[0], Not(HasSubstr("broken pipe")));
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardErrorAndLoggingGoesOn) {
  auto out = std::make_shared<CaptureOutput>();
  logger::Init(out, "info");
  out->FailWith("write /var/log/x.log: no space left on device");
  // Installed after Init, so it catches only what the two failing writes report.
  StderrCapture err;
  logger::Infof("one");
  logger::Infof("two");
  EXPECT_EQ(err.Take(),
            "Failed to write to log, write /var/log/x.log: no space left on device\n"
            "Failed to write to log, write /var/log/x.log: no space left on device\n");
  // CaptureOutput stores a line before it returns its error, so both lines are there although both
  // writes failed.
  EXPECT_EQ(out->Lines().size(), 2u);
}

TEST_F(LoggerTest, PreSetupLinesAreKeyValueOnStandardError) {
  StderrCapture err;  // a file, not a terminal
  // Called with standard error already redirected, so the logger finds a file there and uses the
  // plain form, not the coloured one.
  logger::InitDefaultLog();
  logger::Infof("{} version: {}\n", "pellor", "1.0.0");
  logger::Debugf("dropped at level info");
  logger::LogOutput("Shutting down server...");
  EXPECT_EQ(err.Take(),
            "level=info msg=\"pellor version: 1.0.0\\n\"\n"
            "level=info msg=\"Shutting down server...\"\n");
}

TEST_F(LoggerTest, ConcurrentLinesNeverOverlap) {
  auto out = std::make_shared<CaptureOutput>();
  logger::Init(out, "debug");
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) logger::Infof("thread {} line {}", t, i);
    });
  for (auto& th : threads) th.join();
  // The mutex in CaptureOutput guards only its vector, and its check for a second writer comes
  // before that lock. So this stays false only if the logger lets one Write in at a time.
  EXPECT_FALSE(out->Overlapped());
  std::vector<std::string> lines = out->Lines();
  // 8 threads with 200 lines each must give exactly 1600, none lost or doubled.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& l : lines) ASSERT_THAT(l, StartsWith("[INFO] "));
}

}  // namespace
