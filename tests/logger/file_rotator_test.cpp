/*
 * Drives a FileRotator against real files in a temporary directory and reads back what ends up
 * under which name. Most tests write lines through MustWrite and then compare the base file with
 * its numbered neighbours, where .1 is the newest rotated file. Size and age are judged before a
 * line is written, from what the file already holds, so the line that crosses the limit stays in
 * the old file. The failure tests use blocked paths and a full device, and check that the same
 * rotator works again once the obstacle is gone.
 */
#include "logger/file_rotator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using logger::FileRotator;

std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class FileRotatorTest : public ::testing::Test {
 protected:
  std::string Base() const { return dir_.File("exporter.log"); }
  std::string Rotated(int n) const { return Base() + "." + std::to_string(n); }
  // The default age of 24h keeps freshly made files from rotating by age in the tests about size.
  std::shared_ptr<FileRotator> Make(int64_t maxSize, utils::Duration maxAge = 24h) {
    return logger::NewFileRotator(Base(), maxSize, maxAge);
  }
  // A failed ASSERT leaves only this helper, so the calling test still runs on.
  static void MustWrite(FileRotator& r, const std::string& line) {
    utils::Result<size_t> written = r.WriteLine(line);
    ASSERT_TRUE(written) << written.error().Text();
    ASSERT_EQ(*written, line.size());
  }
  testsupport::TempDir dir_;
};

TEST_F(FileRotatorTest, LineAtTheLimitStaysAndTheNextOneRotates) {
  auto r = Make(10);
  MustWrite(*r, "aaaa\n");
  MustWrite(*r, "aaaa\n");  // counted size now exactly 10
  MustWrite(*r, "bbbb\n");  // not past the limit yet: same file
  EXPECT_FALSE(fs::exists(Rotated(1)));
  MustWrite(*r, "cccc\n");  // finds 15 > 10: starts a new file
  EXPECT_EQ(Read(Rotated(1)), "aaaa\naaaa\nbbbb\n");
  EXPECT_EQ(Read(Base()), "cccc\n");
}

TEST_F(FileRotatorTest, KeepsFourRotatedFilesAndNeverAFifth) {
  auto r = Make(0);  // every non-empty file is past the limit
  for (int i = 0; i <= 6; ++i) {
    MustWrite(*r, "line " + std::to_string(i) + "\n");
    ASSERT_FALSE(fs::exists(Rotated(5))) << "after line " << i;
  }
  EXPECT_EQ(Read(Base()), "line 6\n");
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(Read(Rotated(n)), "line " + std::to_string(6 - n) + "\n") << n;
}

TEST_F(FileRotatorTest, RotationSkipsGapsInTheNumbers) {
  dir_.Write("exporter.log", "current\n");
  dir_.Write("exporter.log.3", "three\n");
  auto r = Make(1);  // the existing file's 8 bytes are past the limit
  // Each file that exists moves up by one number: .3 becomes .4 and the base file becomes .1. The
  // missing numbers do not stop the shift and are not filled.
  MustWrite(*r, "new\n");
  EXPECT_EQ(Read(Base()), "new\n");
  EXPECT_EQ(Read(Rotated(1)), "current\n");
  EXPECT_EQ(Read(Rotated(4)), "three\n");
  EXPECT_FALSE(fs::exists(Rotated(2)));
  EXPECT_FALSE(fs::exists(Rotated(3)));
}

TEST_F(FileRotatorTest, ExistingFileKeepsItsSizeAndAge) {
  struct Case {
    const char* name;
    int64_t maxSize;
    utils::Duration mtimeAgo;
    bool rotatesAtFirstWrite;
  } cases[] = {
      {"size at the limit", 100, 0s, false},
      {"size past the limit", 99, 0s, true},
      {"older than max age", 1000, 2h, true},
      {"younger than max age", 1000, 30min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs an empty directory, since a .1 left by an earlier case would look like a
    // rotation.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    dir_.Write("exporter.log", std::string(100, 'x'));
    // The modification time is set back before the rotator is made, because the age of a file that
    // was already there is taken from it.
    auto mtime = fs::file_time_type::clock::now() - c.mtimeAgo;
    fs::last_write_time(Base(), mtime);
    auto r = Make(c.maxSize, 1h);
    MustWrite(*r, "y\n");
    EXPECT_EQ(fs::exists(Rotated(1)), c.rotatesAtFirstWrite);
    // After a rotation the base file holds only "y\n", 2 bytes. Without one, those are appended to
    // the 100 already there.
    EXPECT_EQ(fs::file_size(Base()), c.rotatesAtFirstWrite ? 2u : 102u);
  }
}

TEST_F(FileRotatorTest, AgeLimitIsStrict) {
  // A clock that stands still never makes a file older than an age limit of 0;
  // one that moves at all makes every line start a new file.
  auto now = std::chrono::system_clock::now();
  // The size limit of 1 MiB is out of reach here, so only age can cause a rotation. The clock
  // refers to `now`, which is declared first and so outlives the rotator.
  auto r = Make(1 << 20, 0s);
  r->SetClock([&] { return now; });
  MustWrite(*r, "a\n");
  MustWrite(*r, "b\n");
  EXPECT_FALSE(fs::exists(Rotated(1)));
  r->SetClock([&] { return now += 1ns; });
  for (int i = 0; i < 5; ++i) MustWrite(*r, std::to_string(i) + "\n");
  EXPECT_EQ(Read(Base()), "4\n");
  EXPECT_EQ(Read(Rotated(1)), "3\n");
  // Five rotations put "0" in .4. The file with "a" and "b" would have been the fifth and is gone.
  EXPECT_EQ(Read(Rotated(4)), "0\n");
}

TEST_F(FileRotatorTest, NewFileAndMissingDirectoryGetTheirPermissions) {
  // With a umask of 0 the mode bits on disk are the ones asked for. Under the common 022, a file
  // created with 0666 would show 0644.
  mode_t old = ::umask(0);
  std::string base = dir_.File("a/b/exporter.log");
  auto r = logger::NewFileRotator(base, 100, 1h);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("a/b").c_str(), &st), 0) << "made before any line is written";
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(base));
  utils::Result<size_t> written = r->WriteLine("x\n");
  ::umask(old);
  ASSERT_TRUE(written) << written.error().Text();
  ASSERT_EQ(::stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST_F(FileRotatorTest, UnreachableFileFailsEveryWriteUntilItCanBeCreated) {
  // A regular file where a directory should be stops root as well.
  dir_.Write("blocker", "not a directory");
  std::string base = dir_.File("blocker/logs/exporter.log");
  auto r = logger::NewFileRotator(base, 100, 1h);
  for (int i = 0; i < 2; ++i) {
    utils::Result<size_t> written = r->WriteLine("lost\n");
    EXPECT_FALSE(written);
    EXPECT_EQ(written.error().Text(), "stat " + base + ": not a directory");
  }
  fs::remove(dir_.File("blocker"));
  fs::create_directories(dir_.File("blocker/logs"));
  // The rotator made while the path was blocked is used again, so an earlier failure must not
  // stick.
  MustWrite(*r, "kept\n");
  EXPECT_EQ(Read(base), "kept\n");
}

TEST_F(FileRotatorTest, FailedRotationIsRetriedWithAFreshFile) {
  auto r = Make(0);
  MustWrite(*r, "first\n");
  // A non-empty directory where the oldest file should be removed.
  fs::create_directories(Rotated(4) + "/keep");
  dir_.Write("exporter.log.1", "one\n");
  // The oldest file is removed before anything is renamed, so a failed removal leaves the other
  // files where they were. Had either attempt shifted .1, "one" would end up beyond .2 after the
  // rotation that succeeds.
  for (int i = 0; i < 2; ++i) {
    utils::Result<size_t> written = r->WriteLine("lost\n");
    EXPECT_FALSE(written);
    EXPECT_EQ(written.error().Text(), "remove " + Rotated(4) + ": directory not empty");
  }
  EXPECT_EQ(Read(Base()), "first\n");
  fs::remove_all(Rotated(4));
  MustWrite(*r, "second\n");
  EXPECT_EQ(Read(Base()), "second\n");
  EXPECT_EQ(Read(Rotated(1)), "first\n");
  EXPECT_EQ(Read(Rotated(2)), "one\n");
}

TEST_F(FileRotatorTest, WriteErrorIsReturned) {
  // On Linux /dev/full refuses every write for lack of space. The age limit, over a hundred years,
  // keeps the device's own timestamp from causing a rotation, which would move the link away and
  // write to a plain file.
  fs::create_symlink("/dev/full", Base());
  auto r = Make(1 << 20, 1000000h);
  utils::Result<size_t> written = r->WriteLine("x\n");
  EXPECT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "write " + Base() + ": no space left on device");
}

}  // namespace
