/*
 * Checks a MaildirWriter on a real directory tree. Prepare creates tmp, new and cur, and Deliver
 * writes a message under tmp, moves it into new and returns its file name. The second test breaks
 * each of these steps and looks at the error and at what is left behind.
 */
#include "mailsink/maildir_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "support/process.h"

namespace mailsink {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(MaildirWriter, DeliversThroughTmpIntoNewWithUniqueNames) {
  TempDir dir;
  MaildirWriter writer(dir.File("Maildir"));
  ASSERT_FALSE(writer.Prepare());
  for (const char* sub : {"tmp", "new", "cur"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(std::string("Maildir/") + sub).c_str(), &st), 0) << sub;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
  std::set<std::string> delivered;
  for (int i = 0; i < 50; ++i) {
    auto name = writer.Deliver("message " + std::to_string(i) + "\n");
    ASSERT_TRUE(name) << name.error().Text();
    delivered.insert(*name);
  }
  // The set drops duplicates, so 50 entries mean 50 different names.
  EXPECT_EQ(delivered.size(), 50u);
  EXPECT_TRUE(names(dir.File("Maildir/tmp")).empty());
  EXPECT_EQ(names(dir.File("Maildir/new")).size(), 50u);
  auto name = writer.Deliver("exact content\n");
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(ReadFile(dir.File("Maildir/new/" + *name)), "exact content\n");
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("Maildir/new/" + *name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // In a Maildir a colon starts the flags part of a name, which a message still in new does not
  // have.
  EXPECT_THAT(*name, ::testing::Not(::testing::HasSubstr(":")));
}

TEST(MaildirWriter, ReportsWhatFailedAndLeavesNoTemporaryFile) {
  TempDir dir;
  dir.Write("file", "not a directory");
  utils::Error error = MaildirWriter(dir.File("file")).Prepare();
  ASSERT_TRUE(error);
  EXPECT_THAT(error.Text(), ::testing::HasSubstr("is not a directory"));

  MaildirWriter writer(dir.File("Maildir"));
  ASSERT_FALSE(writer.Prepare());
  // With new gone, the message can be written to tmp but not moved. The writer must then delete
  // its temporary file, or undelivered mail would pile up there.
  fs::remove(dir.File("Maildir/new"));
  auto lost = writer.Deliver("lost\n");
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().Text(), ::testing::HasSubstr("cannot move into new/"));
  EXPECT_TRUE(names(dir.File("Maildir/tmp")).empty());
}

}  // namespace
}  // namespace mailsink
