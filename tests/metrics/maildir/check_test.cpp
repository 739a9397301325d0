/*
 * Checks checkMaildir, which looks through the files in a Maildir's `new` directory for a token,
 * reports when it found one and removes that file unless deletion is disabled. Each test lays out
 * a temporary Maildir, runs the check and then looks at both the returned value and what is left
 * on disk. The search order matters throughout, because a single call removes at most one file.
 * The last tests fix the log line that the check writes to stderr.
 */
#include "metrics/maildir/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Forty characters in mixed case, so the tests can change the case, split it after 20 or drop the
// last one, and expect no match.
const std::string kToken = "Abc123def456GHI789jkl012MNO345pqr678STU9";

// Nothing is created up front: each test makes the directories it needs, since a missing one is
// itself a case.
class CheckMaildir : public ::testing::Test {
 protected:
  std::string Maildir() const { return dir_.File("maildir"); }
  std::string New(const std::string& name) const { return Maildir() + "/new/" + name; }
  void Put(const std::string& name, const std::string& content) const { dir_.Write("maildir/new/" + name, content); }
  bool Exists(const std::string& name) const { return fs::exists(New(name)); }

  TempDir dir_;
};

// Names are compared as unsigned bytes: "." (0x2E) comes before "B" (0x42), then "a" (0x61), "z"
// (0x7A) and 0xC3. A signed or locale-aware comparison would pick another file in some rows.
TEST_F(CheckMaildir, FirstHolderInByteOrderIsFoundAndRemoved) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    const char* found;  // nullptr: nothing found
  } cases[] = {
      {"two holders", {{"b", kToken}, {"a", kToken}}, "a"},
      {"dot-file first", {{".x", "Subject: " + kToken}, {"a", kToken}}, ".x"},
      {"byte order, not locale", {{"a", kToken}, {"B", kToken}}, "B"},
      {"high bytes sort last", {{"\xC3\xA9", kToken}, {"z", kToken}}, "z"},
      {"token in the body", {{"m", "Subject: hi\r\n\r\nbody " + kToken + " end"}}, "m"},
      {"other letter case", {{"m", "x" + std::string("ABC123DEF456GHI789JKL012MNO345PQR678STU9")}}, nullptr},
      {"broken by a line break", {{"m", kToken.substr(0, 20) + "\r\n" + kToken.substr(20)}}, nullptr},
      {"token cut short", {{"m", kToken.substr(0, 39)}}, nullptr},
      {"no files", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files left by the previous row could hold the token and be found first.
    fs::remove_all(Maildir());
    fs::create_directories(Maildir() + "/new");
    for (const auto& [name, content] : c.files) Put(name, content);

    // Taken on both sides of the call, so the reported time must fall within it and must come from
    // the steady clock.
    const auto before = std::chrono::steady_clock::now();
    const auto detected = metrics::maildir::checkMaildir(Maildir(), kToken, false);
    const auto after = std::chrono::steady_clock::now();

    ASSERT_EQ(detected.has_value(), c.found != nullptr);
    if (detected) {
      EXPECT_LE(before, detected->at);
      EXPECT_LE(detected->at, after);
    }
    // Only the found file may disappear. With two holders "a" goes and "b" stays, although it has
    // the token as well; when nothing is found, every file stays.
    for (const auto& [name, content] : c.files) EXPECT_EQ(Exists(name), c.found == nullptr || name != c.found) << name;
  }
}

TEST_F(CheckMaildir, DisableDeletionLeavesTheFile) {
  Put("a", kToken);
  // The last argument, true here, disables deletion.
  EXPECT_TRUE(metrics::maildir::checkMaildir(Maildir(), kToken, true).has_value());
  EXPECT_TRUE(Exists("a"));
  // Found again by the next check: nothing is remembered between checks.
  EXPECT_TRUE(metrics::maildir::checkMaildir(Maildir(), kToken, true).has_value());
}

TEST_F(CheckMaildir, SkipsEntriesThatAreNotRegularFiles) {
  // The names place the directory and the FIFO ahead of "c", so the check meets them before the
  // real holder.
  fs::create_directories(New("a-dir"));
  Put("a-dir/inner", kToken);  // not listed: the search is not recursive
  // Opening a FIFO for reading normally blocks until a writer appears, so a check that opened this
  // one could hang.
  ASSERT_EQ(::mkfifo(New("b-fifo").c_str(), 0600), 0);
  Put("c", kToken);
  EXPECT_TRUE(metrics::maildir::checkMaildir(Maildir(), kToken, false).has_value());
  EXPECT_FALSE(Exists("c"));
  EXPECT_TRUE(Exists("a-dir/inner"));
  EXPECT_TRUE(Exists("b-fifo"));
}

TEST_F(CheckMaildir, SymbolicLinksAreNeitherFollowedNorRemoved) {
  // A delivery agent never writes a link: one leads out of the Maildir, to
  // another mailbox or to a file that never ends (/proc/self/pagemap).
  struct Case {
    const char* what;
    std::string target;
  } cases[] = {
      {"to a file outside holding the token", dir_.File("outside")},
      {"to a directory outside holding one", dir_.File("outdir")},
      {"dangling", dir_.File("absent")},
  };
  dir_.Write("outside", kToken);
  dir_.Write("outdir/m", kToken);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Maildir());
    fs::create_directories(Maildir() + "/new");
    // The link is the only entry, so a result could come only from following it.
    fs::create_symlink(c.target, New("a-link"));
    EXPECT_FALSE(metrics::maildir::checkMaildir(Maildir(), kToken, false).has_value());
    EXPECT_TRUE(fs::is_symlink(New("a-link")));
  }
  EXPECT_TRUE(fs::exists(dir_.File("outside")));
  // The real file the link named is still found by its own name.
  Put("z-real", kToken);
  // The link sorts before "z-real" and is met first. It must be passed over, and the removal must
  // hit the real file.
  fs::create_symlink(New("z-real"), New("a-link-to-real"));
  EXPECT_TRUE(metrics::maildir::checkMaildir(Maildir(), kToken, false).has_value());
  EXPECT_FALSE(Exists("z-real"));
  // The link now dangles, and is_symlink looks at the link itself, so this still holds.
  EXPECT_TRUE(fs::is_symlink(New("a-link-to-real")));
}

// Three paths without a usable `new`: a Maildir lacking it, a path that does not exist and a plain
// file. Each gives an empty result, not an exception.
TEST_F(CheckMaildir, MissingNewDirectoryFindsNothing) {
  fs::create_directories(Maildir());
  EXPECT_FALSE(metrics::maildir::checkMaildir(Maildir(), kToken, false).has_value());
  EXPECT_FALSE(metrics::maildir::checkMaildir(dir_.File("absent"), kToken, false).has_value());
  dir_.Write("plain-file", "x");
  EXPECT_FALSE(metrics::maildir::checkMaildir(dir_.File("plain-file"), kToken, false).has_value());
}

TEST_F(CheckMaildir, PatternCharactersInThePathAreLiteral) {
  // "m*" must not reach "mX", and an odd path must still be readable.
  dir_.Write("mX/new/a", kToken);
  // If the path were expanded as a pattern, "m*" would match "mX", and the file there would be
  // found and deleted.
  EXPECT_FALSE(metrics::maildir::checkMaildir(dir_.File("m*"), kToken, false).has_value());
  EXPECT_TRUE(fs::exists(dir_.File("mX/new/a")));

  for (const char* odd : {"we*ird", "q?", "br[ack]et", "back\\slash", "[unclosed"}) {
    SCOPED_TRACE(odd);
    dir_.Write(std::string(odd) + "/new/a", kToken);
    EXPECT_TRUE(metrics::maildir::checkMaildir(dir_.File(odd), kToken, false).has_value());
    EXPECT_FALSE(fs::exists(dir_.File(std::string(odd) + "/new/a")));
  }
}

TEST_F(CheckMaildir, LogsTheConfiguredPathAndEveryFile) {
  Put("b", "nothing");
  Put(".a", "nothing");
  // The doubled slash at the end must appear in the log exactly as configured, while the file
  // paths in the list are written without it.
  const std::string configured = Maildir() + "//";
  testing::internal::CaptureStderr();
  metrics::maildir::checkMaildir(configured, kToken, false);
  const std::string err = testing::internal::GetCapturedStderr();
  // Neither file holds the token, yet both are listed, in search order with ".a" first.
  const std::string want =
      "Checking maildir: " + configured + ", token: " + kToken + ", files: [" + New(".a") + " " + New("b") + "]\n";
  // The sizes are unsigned, so the subtraction below would wrap around if the output were shorter
  // than expected.
  ASSERT_GE(err.size(), want.size());
  // Just the end is compared, which leaves room for whatever the logger puts before the message.
  EXPECT_EQ(err.substr(err.size() - want.size()), want);
}

// An empty list still prints its brackets, and paths are separated by one blank with none at
// either end.
TEST(CheckLine, WritesTheListInBrackets) {
  EXPECT_EQ(metrics::maildir::checkLine("/m", "T", {}), "Checking maildir: /m, token: T, files: []");
  EXPECT_EQ(metrics::maildir::checkLine("/m", "T", {"/m/new/a", "/m/new/b"}),
            "Checking maildir: /m, token: T, files: [/m/new/a /m/new/b]");
}

}  // namespace
