/*
 * Pins down how the path helpers treat slashes, dots and empty input, using only tables of text in
 * and text out. The tests are independent of each other and touch no file.
 */
#include "utils/path.h"

#include <gtest/gtest.h>

TEST(Path, CleansLexically) {
  // A ".." removes the element before it, piles up at the front of a relative path and is dropped
  // at the root: "a/../.." leaves "..", while "/a/b/../../.." stops at "/".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "a/b"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"../a/../..", "../.."},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"/var/mail/x/new", "/var/mail/x/new"},
      {"a/../b/./../c/", "c"},
      {"/a/..b/c./.d", "/a/..b/c./.d"},
      {"./a", "a"},
      {"a/..", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utils::CleanPath(c.in), c.want);
  }
}

TEST(Path, JoinsAndLeavesOutEmptyElements) {
  // The joined path is cleaned as well, so "/var/mail/probe/.." with "new" gives "/var/mail/new".
  // Two empty elements give "", not the "." that CleanPath makes of "".
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"/var/mail/probe", "new", "/var/mail/probe/new"},
      {"/var/mail/probe/", "new", "/var/mail/probe/new"},
      {"/var/mail/probe/..", "new", "/var/mail/new"},
      {"", "new", "new"},
      {"/", "new", "/new"},
      {"maildir", "", "maildir"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    EXPECT_EQ(utils::JoinPath(c.dir, c.name), c.want);
  }
}

TEST(Path, BaseNameIsWhatFollowsTheLastSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/pellor", "pellor"},
      {"./pellor", "pellor"},
      {"pellor", "pellor"},
      {"build/pellor", "pellor"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(utils::BaseName(path), want);
  }
}
