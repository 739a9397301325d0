/*
 * Checks the token generator through its output alone: length, alphabet and uniqueness, first in
 * one thread and then in four at once. Duplicates show up because the tokens go into a set, whose
 * size falls short of the number drawn.
 */
#include "metrics/token.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
}

TEST(Token, FortyCharactersDrawnFromTheWholeAlphabet) {
  std::set<std::string> tokens;
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string token = metrics::generateToken();
    ASSERT_EQ(token.size(), 40u);
    for (char c : token) {
      ASSERT_NE(kAlphabet.find(c), std::string_view::npos) << token;
      seen.insert(c);
    }
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 2000u) << "tokens repeat";
  // 80000 draws leave a character of the 62 unseen with a chance below 1e-500.
  EXPECT_EQ(seen.size(), kAlphabet.size()) << "part of the alphabet is never drawn";
}

TEST(Token, ConcurrentDrawsStayDistinct) {
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      // Each thread appends to its own list, and the outer vector was sized before the threads
      // started, so no lock is needed here.
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(metrics::generateToken());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : drawn) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
}
