/*
 * Checks which paths utils::yaml::ReadFile accepts and how it words its refusals, using real files
 * in a scratch directory. The fixture makes that directory before each test and removes it
 * afterwards, so tests share nothing on disk.
 */
#include "utils/yaml/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class YamlFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("pellor-yaml-file-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(YamlFile, ReadsARegularFileWhole) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(Path("c.yaml")) << "port: 9\n";
  utils::yaml::FileText file = utils::yaml::ReadFile(Path("c.yaml"));
  EXPECT_FALSE(file.error);
  EXPECT_TRUE(file.opened);
  EXPECT_EQ(file.text, "port: 9\n");
}

// A FIFO with no writer would block the start for ever, /dev/zero never
// ends: neither is read.
TEST_F(YamlFile, RefusesWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  for (const std::string& path : {Path("fifo"), std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    utils::yaml::FileText file = utils::yaml::ReadFile(path);
    ASSERT_TRUE(file.error);
    // A refusal by file type counts as a failed open, whereas a directory or an oversized file is
    // reported as opened with a "read" error.
    EXPECT_FALSE(file.opened);
    EXPECT_EQ(file.error.Text(), "open " + path + ": not a regular file");
  }
}

TEST_F(YamlFile, ADirectoryOpensButCannotBeRead) {
  utils::yaml::FileText file = utils::yaml::ReadFile(dir_.string());
  EXPECT_TRUE(file.opened);
  EXPECT_EQ(file.error.Text(), "read " + dir_.string() + ": Is a directory");
}

TEST_F(YamlFile, RefusesAFileBeyondTheCap) {
  { std::ofstream(Path("big.yaml")); }
  // Resizing sets the length without writing the content, but needs the file to exist, hence the
  // empty one made first.
  fs::resize_file(Path("big.yaml"), utils::yaml::kMaxConfigBytes + 1);
  utils::yaml::FileText file = utils::yaml::ReadFile(Path("big.yaml"));
  ASSERT_TRUE(file.error);
  EXPECT_TRUE(file.opened);
  EXPECT_EQ(file.error.Text(), "read " + Path("big.yaml") + ": file is larger than 16 MiB");
  EXPECT_TRUE(file.text.empty());

  // The cap itself is still allowed; only one byte more is refused.
  fs::resize_file(Path("big.yaml"), utils::yaml::kMaxConfigBytes);
  EXPECT_FALSE(utils::yaml::ReadFile(Path("big.yaml")).error);
}

}  // namespace
