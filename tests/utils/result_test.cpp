/*
 * Checks that utils::Result holds either a value or an error, and that values move out of it
 * without a copy. The compile-time checks fix its conversion to bool, the tests its run-time
 * access.
 */
#include "utils/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <variant>

namespace {

// Only `if (result)` may ask: a Result must not slip into arithmetic or a
// bool parameter unnoticed.
static_assert(!std::is_convertible_v<utils::Result<int>, bool>);
// Together with the assertion above, this holds only for an explicit conversion: `if` and a cast
// work, implicit use doesn't.
static_assert(std::is_constructible_v<bool, utils::Result<int>>);

TEST(Result, MoveOnlyValuesComeOutWhole) {
  utils::Result<std::unique_ptr<int>> made = std::make_unique<int>(7);
  ASSERT_TRUE(made);
  // A unique_ptr can't be copied, so the result has to be an rvalue here for the dereference to
  // give up its value.
  std::unique_ptr<int> taken = *std::move(made);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
}

TEST(Result, ErrorIsEmptyOnlyWhenThereIsAValue) {
  const utils::Result<std::string> value = "text";  // made from what a string is made of
  EXPECT_TRUE(value);
  EXPECT_EQ(value->size(), 4u);
  EXPECT_FALSE(value.error());
  EXPECT_EQ(value.error().Text(), "");

  const utils::Result<std::string> failed = utils::Error("open x: no such file");
  EXPECT_FALSE(failed);
  EXPECT_TRUE(failed.error());
  EXPECT_EQ(failed.error().Text(), "open x: no such file");
  EXPECT_THROW((void)*failed, std::bad_variant_access) << "a failed result has no value to read";
}

TEST(Result, ValueOrFallsBackOnlyOnFailure) {
  EXPECT_EQ(utils::Result<int>(3).value_or(9), 3);
  EXPECT_EQ(utils::Result<int>(utils::Error("bad")).value_or(9), 9);

  utils::Result<std::shared_ptr<int>> kept = std::make_shared<int>(1);
  // Were the pointer copied, `kept` would still hold a reference and the count below would be 2.
  std::shared_ptr<int> out = std::move(kept).value_or(nullptr);
  EXPECT_EQ(out.use_count(), 1) << "an rvalue result hands its value over instead of copying it";
  EXPECT_EQ(utils::Result<std::shared_ptr<int>>(utils::Error("bad")).value_or(nullptr), nullptr);
}

}  // namespace
