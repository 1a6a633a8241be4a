/*
 * Runs real threads through the group to check how tasks end: by Close, by the destructor, by a
 * cancelled parent or on their own. Tasks report through atomics that the assertions read after a
 * join or a Wait, so results do not depend on thread timing.
 */
#include "internal/core/taskgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CloseCancelsAndJoinsEveryTask) {
  std::atomic<int> ended{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(g.Go([&](const Context& ctx) {
        // Parks the task until its context ends, so a count of 4 after Close proves both the
        // cancel and the join.
        ctx.Wait();
        EXPECT_TRUE(Is(ctx.Err(), ErrCanceled()));
        ended++;
      }));
    }
    EXPECT_FALSE(g.Ctx().Done());
    g.Close();
    // Every task has returned by the time Close does.
    EXPECT_EQ(ended.load(), 4);
    EXPECT_EQ(g.Running(), 0u);
    EXPECT_TRUE(g.Closed());
    EXPECT_TRUE(g.Ctx().Done());
    EXPECT_FALSE(g.Go([&](const Context&) { ended++; }));
    g.Close();
  }
  EXPECT_EQ(ended.load(), 4);
}

TEST(TaskGroup, DestructorJoins) {
  std::atomic<bool> ended{false};
  {
    TaskGroup g;
    g.Go([&](const Context& ctx) {
      ctx.Wait();
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

TEST(TaskGroup, ParentEndsTasksAndWaitDoesNotCancel) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup g(parent);
  std::atomic<int> n{0};
  for (int i = 0; i < 8; i++) g.Go([&](const Context&) { n++; });
  g.Wait();
  EXPECT_EQ(n.load(), 8);
  EXPECT_EQ(g.Running(), 0u);
  EXPECT_FALSE(g.Ctx().Done());

  std::atomic<bool> sawCancel{false};
  g.Go([&](const Context& ctx) {
    ctx.Wait();
    sawCancel = true;
  });
  cancel();
  // The group is still open: the parent's cancel alone reaches the parked task and lets Wait
  // return.
  g.Wait();
  EXPECT_TRUE(sawCancel.load());
  EXPECT_TRUE(g.Ctx().Done());
}

TEST(TaskGroup, FinishedTasksAreReapedWhileTheGroupLives) {
  TaskGroup g;
  // Many short tasks in a row keep only running ones; a leak of threads or
  // contexts would show under the sanitizers.
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(g.Go([](const Context& ctx) { EXPECT_FALSE(ctx.Done()); }));
  }
  g.Wait();
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroup, ATaskMayStartAnother) {
  TaskGroup g;
  std::atomic<bool> inner{false};
  // Go does not hold the group's lock while a task runs, so the nested call cannot deadlock. The
  // outer task stays counted until the inner one is.
  g.Go([&](const Context&) { g.Go([&](const Context&) { inner = true; }); });
  while (!inner.load()) std::this_thread::sleep_for(1ms);
  g.Wait();
  EXPECT_EQ(g.Running(), 0u);
}

}  // namespace
}  // namespace core
