/*
 * Tests the file helpers against a real directory tree, and the path and error text helpers on
 * plain strings. The fixture gives each file system test its own temporary directory and removes
 * it afterwards.
 */
#include "utils/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/pellor-file-test.XXXXXX";
    // mkdtemp fills in the X's in place, so `tmpl` is the real path once it succeeds; a failure
    // here keeps the test body from running.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(FileTest, ExistsOnlyWhenThePathCanBeExamined) {
  std::ofstream(dir_ + "/file") << "x";
  // The link itself exists but its target doesn't, so the check must follow links to answer false.
  std::filesystem::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
  EXPECT_TRUE(utils::FileExists(dir_ + "/file"));
  EXPECT_TRUE(utils::FileExists(dir_));
  EXPECT_FALSE(utils::FileExists(dir_ + "/missing"));
  EXPECT_FALSE(utils::FileExists(dir_ + "/dangling"));
  EXPECT_FALSE(utils::FileExists(dir_ + "/file/below"));  // a file is no directory
}

TEST_F(FileTest, MkdirAllCreatesEveryMissingParentWithTheMode) {
  // The umask would strip bits from the requested mode, so it is cleared for the exact 0750
  // comparison and restored right after the call.
  mode_t old = ::umask(0);
  utils::Error err = utils::MkdirAll(dir_ + "/a/b/c", 0750);
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u) << sub;
  }
  EXPECT_FALSE(utils::MkdirAll(dir_ + "/a/b/c", 0750)) << "an existing directory is fine";

  std::ofstream(dir_ + "/plain") << "x";
  // The error names the component that blocked the walk, "/plain", rather than the full path asked
  // for.
  err = utils::MkdirAll(dir_ + "/plain/sub", 0755);
  EXPECT_EQ(err.Text(), "mkdir " + dir_ + "/plain: not a directory");
}

TEST(File, DirNameAndPathError) {
  // Repeated slashes before the last element collapse, and a trailing slash counts as an empty
  // last element, so "a/b/" gives "a/b".
  struct Case {
    const char* path;
    const char* dir;
  } cases[] = {
      {"/var/log/exporter.log", "/var/log"},
      {"exporter.log", "."},
      {"/exporter.log", "/"},
      {"logs//x.log", "logs"},
      {"a/b/", "a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(utils::DirName(c.path), c.dir) << c.path;

  EXPECT_EQ(utils::PathError("open", "/x", ENOENT).Text(), "open /x: no such file or directory");
  EXPECT_EQ(utils::PathError("stat", "/x/y", ENOTDIR).Text(), "stat /x/y: not a directory");
}

}  // namespace
