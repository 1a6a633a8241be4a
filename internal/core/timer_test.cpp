/*
 * Checks the timer queue against the real clock: firing order, cancelling, and what its destructor
 * waits for or drops. Callbacks run on the queue's thread, so shared results go through a mutex, a
 * promise or atomics.
 */
#include "internal/core/timer.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(TimerQueue, RunsInTimeOrderAndCancelsWhatIsPending) {
  TimerQueue q;
  std::mutex mu;
  std::vector<int> order;
  std::promise<void> last;
  const auto now = Clock::now();
  // Scheduled out of order on purpose: 60, 20, then 40 ms must fire by time, not by insertion.
  q.Schedule(now + 60ms, [&] {
    std::lock_guard l(mu);
    order.push_back(3);
    last.set_value();
  });
  q.Schedule(now + 20ms, [&] {
    std::lock_guard l(mu);
    order.push_back(1);
  });
  const auto dropped = q.Schedule(now + 40ms, [&] {
    std::lock_guard l(mu);
    order.push_back(2);
  });
  EXPECT_TRUE(q.Cancel(dropped));
  EXPECT_FALSE(q.Cancel(dropped));
  ASSERT_EQ(last.get_future().wait_for(30s), std::future_status::ready);
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

// The owner's end waits for the callback that runs and drops those still
// pending, with what they hold.
TEST(TimerQueue, EndingTheQueueJoinsItsThread) {
  std::atomic<bool> started{false}, finished{false};
  auto held = std::make_shared<int>(0);
  {
    TimerQueue q;
    q.After(0ms, [&] {
      started = true;
      std::this_thread::sleep_for(200ms);
      finished = true;
    });
    // Still pending when the queue ends. Its copy of `held` makes the use count 2, and the count
    // returns to 1 once the callback is destroyed.
    q.After(1h, [held] {});
    while (!started) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(finished);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace core
