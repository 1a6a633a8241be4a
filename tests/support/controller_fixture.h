// Helpers of the desktop's tests: a Controller over a fresh data directory,
// with the test as its UI thread (what the Controller posts runs when the
// test pumps it).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/window.h"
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

// A window whose visibility the test sets and that counts the redraws asked
// of it.
struct FakeWindow : workspace::Window {
  std::atomic<bool> visible{true}, minimized{false};
  int invalidated = 0;  // UI thread
  void Invalidate() override { invalidated++; }
  void Show() override {}
  void Hide() override {}
  void Focus() override {}
  bool Visible() const override { return visible; }
  bool Minimized() const override { return minimized; }
  bool Destroyed() const override { return false; }
  void Destroy() override {}
  void CapturePNG(std::function<void(core::Result<std::string>)>) override {}
};

}  // namespace testsupport
