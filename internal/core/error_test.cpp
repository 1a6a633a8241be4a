/*
 * Checks that wrapping changes an error's text but not what it can be matched against, and that a
 * Result carries the same identity to its caller.
 */
#include "internal/core/error.h"

#include <gtest/gtest.h>

namespace core {
namespace {

const Error& errSentinel() {
  // The static makes every call return the same node; a new Error per call would never match an
  // earlier one.
  static const Error e("thing not found");
  return e;
}

TEST(Error, SentinelIdentitySurvivesWraps) {
  Error e = Wrap(Wrap(Wrap(errSentinel(), "load row"), "list"), "storage");
  EXPECT_EQ(e.Message(), "storage: list: load row: thing not found");
  EXPECT_TRUE(Is(e, errSentinel()));
  // Same text, different identity.
  Error other("thing not found");
  EXPECT_FALSE(Is(e, other));
  EXPECT_FALSE(Is(other, errSentinel()));
  // A custom wrapping text still keeps identity.
  Error w = WrapText(e, "保存失败：" + e.Message());
  EXPECT_TRUE(Is(w, errSentinel()));
  EXPECT_EQ(w.Message(), "保存失败：storage: list: load row: thing not found");
}

TEST(Error, ResultCarriesErrors) {
  auto f = [](bool ok) -> Result<int> {
    // Fail copies the sentinel, and the copy shares its node.
    if (!ok) return Fail(errSentinel());
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  auto r = f(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errSentinel()));
}

}  // namespace
}  // namespace core
