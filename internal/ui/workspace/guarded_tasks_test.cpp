/*
 * Runs three throwing tasks and one ordinary task in turn on a single test Controller. The throws
 * cover a library exception, one with its own message and a value that is no std::exception.
 */
#include "internal/ui/workspace/guarded_tasks.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "tests/support/controller_fixture.h"

namespace workspace {
namespace {

// A task that throws, whatever it throws, ends with an error toast; the
// program and the task group go on.
TEST(GuardedTasks, AThrowingTaskBecomesAnErrorToast) {
  testsupport::TempDir dir("velmora-guard");
  testsupport::PostQueue posts;
  auto c = testsupport::NewTestController(dir, &posts);
  ASSERT_TRUE(c);
  // The toast is pushed by a closure posted to the UI loop, so the loop has to be pumped before
  // the toast can appear in Toasts.
  auto toastWith = [&](const std::string& text) {
    return testsupport::PumpUntil(*posts.loop, [&] {
      for (const auto& t : c->Toasts) {
        if (t.Kind == ToastKind::Error && t.Text == text) return true;
      }
      return false;
    });
  };
  ASSERT_TRUE(c->Tasks.Go([](const core::Context&) { throw std::bad_alloc(); }));
  EXPECT_TRUE(toastWith("后台任务出错：std::bad_alloc"));
  ASSERT_TRUE(c->Tasks.Go([](const core::Context&) { throw std::runtime_error("disk on fire"); }));
  EXPECT_TRUE(toastWith("后台任务出错：disk on fire"));
  ASSERT_TRUE(c->Tasks.Go([](const core::Context&) { throw 42; }));
  EXPECT_TRUE(toastWith("后台任务出错：未知错误"));
  bool ran = false;
  ASSERT_TRUE(c->Tasks.Go([&](const core::Context&) { ran = true; }));
  // Joins the task before `ran`, a local it writes by reference, is read.
  c->Tasks.Wait();
  EXPECT_TRUE(ran);
  c->Close();
}

}  // namespace
}  // namespace workspace
