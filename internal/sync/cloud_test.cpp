/*
 * Exercises SyncEventQueue with readers that run inside the test, so no server is involved. The
 * first test goes through the four results of ReceiveUntil and closes the queue while its reader
 * is still waiting. The second lets the reader return by itself, so the queue has to end without a
 * call to Close.
 */
#include "internal/sync/cloud.h"

#include <atomic>

#include <gtest/gtest.h>

namespace velsync {
namespace {

using namespace std::chrono_literals;
using Wait = SyncEventQueue::Wait;

TEST(SyncEventQueue, TimedReceiveAndTheReaderItOwns) {
  const core::Context bg = core::Context::Background();
  SyncEventQueue q;
  SyncEvent ev;
  EXPECT_EQ(q.ReceiveUntil(bg, std::chrono::steady_clock::now() + 20ms, ev), Wait::TimedOut);
  auto [ended, cancel] = core::WithCancel(bg);
  cancel();
  // With no deadline and an empty slot, the ended context is what finishes this wait.
  EXPECT_EQ(q.ReceiveUntil(ended, std::nullopt, ev), Wait::Cancelled);

  // A reader that hands over two events and then streams until it is told
  // to stop: Close ends its context and joins it.
  std::atomic<bool> readerDone{false};
  q.StartReader(bg, [&](const core::Context& rctx) {
    (void)q.Send(rctx, {1, "a"});
    (void)q.Send(rctx, {2, "b"});
    rctx.Wait();
    readerDone = true;
  });
  ASSERT_EQ(q.ReceiveUntil(bg, std::nullopt, ev), Wait::Event);
  EXPECT_EQ(ev, (SyncEvent{1, "a"}));
  ASSERT_EQ(q.ReceiveUntil(bg, std::chrono::steady_clock::now() + 60s, ev), Wait::Event);
  EXPECT_EQ(ev, (SyncEvent{2, "b"}));
  q.Close();
  // The reader sets the flag after its own wait ends, so this holds because Close joins the
  // thread.
  EXPECT_TRUE(readerDone);
  EXPECT_EQ(q.ReceiveUntil(bg, std::nullopt, ev), Wait::Ended);
  q.Close();  // twice is fine
}

TEST(SyncEventQueue, AStreamThatEndsClosesTheQueue) {
  const core::Context bg = core::Context::Background();
  SyncEventQueue q;
  q.StartReader(bg, [&](const core::Context& rctx) { (void)q.Send(rctx, {5, "x"}); });
  SyncEvent ev;
  ASSERT_EQ(q.ReceiveUntil(bg, std::nullopt, ev), Wait::Event);
  EXPECT_EQ(ev.ServerRev, 5);
  EXPECT_EQ(q.ReceiveUntil(bg, std::nullopt, ev), Wait::Ended);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

}  // namespace
}  // namespace velsync
