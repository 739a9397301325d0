#include "ratelimit/token_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using ratelimit::TokenBucket;

// Drives the bucket the way requests and refill ticks would, step by step:
// 't' takes (expecting the given outcome), 'r' is one tick.
TEST(TokenBucket, FollowsTakesAndTicks) {
  struct Step {
    char op;
    bool want;  // take admitted / tick added a token
    int64_t after;
  };
  struct Case {
    const char* name;
    int64_t size;
    std::vector<Step> steps;
  } cases[] = {
      {"size 3: three pass, the fourth is refused",
       3,
       {{'t', true, 2}, {'t', true, 1}, {'t', true, 0}, {'t', false, 0}}},
      {"a full bucket drops the tick's token", 2, {{'r', false, 2}, {'r', false, 2}, {'t', true, 1}}},
      {"one token per tick", 1, {{'t', true, 0}, {'t', false, 0}, {'r', true, 1}, {'t', true, 0}, {'t', false, 0}}},
      {"idle for many ticks holds no more than the size",
       3,
       {{'t', true, 2},
        {'t', true, 1},
        {'t', true, 0},
        {'r', true, 1},
        {'r', true, 2},
        {'r', true, 3},
        {'r', false, 3},
        {'r', false, 3},
        {'t', true, 2},
        {'t', true, 1},
        {'t', true, 0},
        {'t', false, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBucket bucket(c.size);
    EXPECT_EQ(bucket.Available(), c.size) << "starts full";
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      EXPECT_EQ(s.op == 't' ? bucket.TryTake() : bucket.Refill(), s.want);
      EXPECT_EQ(bucket.Available(), s.after);
    }
  }
}

// Each token goes to exactly one taker, however many race for it, while a
// refiller keeps adding.
TEST(TokenBucket, ConcurrentTakersNeverShareOrInventTokens) {
  constexpr int64_t kSize = 5000;
  constexpr int kRefills = 3000;
  TokenBucket bucket(kSize);
  std::atomic<int64_t> taken{0}, added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 4000; ++i)
        if (bucket.TryTake()) ++taken;
    });
  threads.emplace_back([&] {
    for (int i = 0; i < kRefills; ++i)
      if (bucket.Refill()) ++added;
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(kSize + added.load() - taken.load(), bucket.Available());
  EXPECT_GE(bucket.Available(), 0);
  EXPECT_LE(bucket.Available(), kSize);
}
