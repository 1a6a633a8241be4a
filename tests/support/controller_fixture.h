// Helpers of the desktop's tests: a Controller over a fresh data directory,
// with the test as its UI thread (what the Controller posts runs when the
// test pumps it).
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "internal/ui/workspace/controller.h"
#include "tests/support/tempdir.h"
#include "tests/support/ui_pump.h"

namespace testsupport {

// What a Controller posted for the UI thread, pumped by the test.
struct PostQueue {
  workspace::UILoop* loop = nullptr;
  bool WaitAny() { return WaitPosted(*loop); }
  bool Empty() { return !loop->HasPending(); }
  int Drain() { return int(loop->Drain()); }
};

// A Controller over `dir`/data; `posts`, when given, is pointed at its UI queue.
inline std::shared_ptr<workspace::Controller> NewTestController(const TempDir& dir, PostQueue* posts = nullptr) {
  auto c = workspace::NewController(core::Context::Background(), (dir.path() / "data").string());
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  if (!c) return nullptr;
  if (posts) posts->loop = &(*c)->UI;
  return *c;
}

}  // namespace testsupport
