#include "utils/memory_budget.h"

#include <gtest/gtest.h>

namespace {

TEST(MemoryBudget, TakesWhatFitsAndCallsTheShortageHookForWhatDoesNot) {
  utils::MemoryBudget budget(100);
  int shortages = 0;
  budget.OnShortage([&] { ++shortages; });
  EXPECT_TRUE(budget.TryTake(60));
  EXPECT_TRUE(budget.TryTake(40));
  EXPECT_FALSE(budget.TryTake(1));
  EXPECT_EQ(shortages, 1);
  EXPECT_EQ(budget.Used(), 100u);
  budget.Give(50);
  EXPECT_TRUE(budget.TryTake(50));
  EXPECT_EQ(shortages, 1);
}

// One answer larger than the whole budget must still go out, alone.
TEST(MemoryBudget, AnEmptyBudgetLendsMoreThanItsLimitOnceOnly) {
  utils::MemoryBudget budget(100);
  EXPECT_TRUE(budget.TryTake(500));
  EXPECT_FALSE(budget.TryTake(1));
  budget.Give(500);
  EXPECT_EQ(budget.Used(), 0u);
  budget.Take(150);  // already allocated: counted even past the limit
  EXPECT_FALSE(budget.TryTake(1));
  budget.Give(1000);  // never below zero
  EXPECT_EQ(budget.Used(), 0u);
}

}  // namespace
