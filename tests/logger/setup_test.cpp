/*
 * Checks how SetupFromConfig turns a Config into a working logger. It parses the size, creates the
 * log directory and then switches output from standard error to the file, so a bad size leaves
 * everything as it was. The fixture restores the default logger before and after each test,
 * because setup changes state shared by the whole process.
 */
#include "logger/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "capture.h"
#include "logger/logger.h"
#include "support/process.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::InitDefaultLog(); }
  void TearDown() override { logger::InitDefaultLog(); }
  logger::Config Config(std::string level, std::string maxSize = "10MB") const {
    logger::Config c;
    c.Level = std::move(level);
    // var/log does not exist in the fresh directory, so a successful setup has to create it.
    c.LogPath = dir_.File("var/log/exporter.log");
    c.MaxSize = std::move(maxSize);
    return c;
  }
  testsupport::TempDir dir_;
};

TEST_F(SetupTest, BadSizeIsLoggedAndReturnedAndChangesNothing) {
  loggertest::StderrCapture err;
  // The three later checks show nothing was changed: Debugf is still dropped, Infof still goes to
  // standard error, and no directory appears. The error names the unit in lower case, "xb" for
  // "10XB".
  utils::Error e = logger::SetupFromConfig(Config("debug", "10XB"));
  logger::Debugf("still at level info");
  logger::Infof("still on standard error");
  EXPECT_EQ(e.Text(), "unhandled size name: xb");
  EXPECT_EQ(err.Take(),
            "level=error msg=\"Parsing log size failed: unhandled size name: xb\"\n"
            "level=info msg=\"still on standard error\"\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.File("var/log")));
}

TEST_F(SetupTest, LinesGoToTheFileInTemplateFormAtTheConfiguredLevel) {
  logger::Config c = Config("Info");
  // An Error is true when it holds a failure, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(logger::SetupFromConfig(c));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("var/log")));
  EXPECT_FALSE(std::filesystem::exists(c.LogPath)) << "opened at the first line only";
  logger::Debugf("Use default config");
  logger::Infof("ListenAndServe Error: {}\n", "boom");
  // Two line feeds end the text: one from the message, one from the template.
  EXPECT_THAT(
      Read(c.LogPath),
      ContainsRegex("^\\[INFO\\] [0-9T:.+-]+(Z|[+-][0-9][0-9]:[0-9][0-9])  \\[[^]]*setup_test\\.cpp:[0-9]+\\]:  "
                    "ListenAndServe Error: boom\n\n$"));
}

TEST_F(SetupTest, UnknownLevelWarningsOpenTheLogFile) {
  logger::Config c = Config("error");
  // Setup itself logs the two warnings, so the file exists before the test logs anything.
  ASSERT_FALSE(logger::SetupFromConfig(c));
  logger::Infof("dropped at level warn");
  std::string text = Read(c.LogPath);
  EXPECT_THAT(text, ContainsRegex("^\\[WARNING\\] [^\n]*]:  unknown log level: error, use default level: warn\n"
                                  "\\[WARNING\\] [^\n]*]:  support level is \\[debug,info,warn\\]\n$"));
  EXPECT_THAT(text, Not(HasSubstr("dropped")));
}

}  // namespace
