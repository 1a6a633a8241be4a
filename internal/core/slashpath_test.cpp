/*
 * Checks path cleaning on rooted and relative inputs, including ones that climb above their start.
 */
#include "internal/core/slashpath.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// In "../a/.." the last element removes only "a", so the leading ".." remains.
TEST(CleanSlashPath, Cases) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"},
      {"/a/../..", "/"},
      {"../a/..", ".."},
      {"a/../../b", "../b"},
      {"a/..", "."},
      {"/x/./y/../z", "/x/z"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanSlashPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace core
