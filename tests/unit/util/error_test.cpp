/*
 * Tests the TRY macro: it yields a Result's value or makes the enclosing function return the error
 * at once, and it moves values that cannot be copied.
 */
#include "util/error.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace qx {
namespace {

Result<int> twice(int x) {
  if (x < 0) return Fail("negative: " + std::to_string(x));
  return 2 * x;
}

Result<void> checkEven(int x) {
  if (x % 2 != 0) return Fail("odd");
  return {};
}

// Uses TRY for a value and for a check, and counts how far it got.
Result<std::string> pipeline(int x, int& reached) {
  reached = 0;
  int doubled = TRY(twice(x));
  reached = 1;
  // With x=3, doubled is 6 and 9 is odd, so this returns "odd" with reached left at 1.
  TRY(checkEven(doubled + x));
  reached = 2;
  return std::to_string(doubled);
}

TEST(Try, GivesTheValueOrReturnsTheErrorAtOnce) {
  struct Case {
    int x;
    bool ok;
    std::string text;
    int reached;
  };
  // x=-1 fails in the first TRY, leaving reached at 0.
  const Case cases[] = {
      {4, true, "8", 2},
      {-1, false, "negative: -1", 0},
      {3, false, "odd", 1},
  };
  for (const Case& c : cases) {
    int reached = -1;
    auto result = pipeline(c.x, reached);
    EXPECT_EQ(result.has_value(), c.ok) << c.x;
    EXPECT_EQ(c.ok ? *result : result.error().message, c.text) << c.x;
    EXPECT_EQ(reached, c.reached) << c.x;
  }
}

TEST(Try, MovesAValueThatCannotBeCopied) {
  auto make = []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(7); };
  auto use = [&]() -> Result<int> {
    // unique_ptr cannot be copied, so this compiles only if TRY moves the value out.
    std::unique_ptr<int> held = TRY(make());
    return *held;
  };
  EXPECT_EQ(*use(), 7);
}

}  // namespace
}  // namespace qx
