#include "internal/core/context.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelFiresCallbacksOnceAndPropagatesToChildren) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  std::atomic<int> fired{0};
  auto reg = child.OnDone([&] { fired++; });
  EXPECT_FALSE(child.Done());
  cancel();
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  // Registering after the end runs at once.
  auto late = child.OnDone([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, DeadlineEndsWithDeadlineError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_TRUE(ctx.WaitFor(2s));
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded()));
  ASSERT_FALSE(ctx.Check());
  EXPECT_EQ(ctx.Check().error().Message(), "context deadline exceeded");
  // A child inherits the earlier deadline.
  auto [p, c1] = WithTimeout(Context::Background(), 10s);
  auto [ch, c2] = WithTimeout(p, 1h);
  EXPECT_EQ(ch.Deadline(), p.Deadline());
}

// A parent ended on one thread while another derives a child with a
// deadline from it: the child always ends, by its parent, and its set-up
// never races the end (the thread sanitizer build checks the latter).
TEST(Context, AChildDerivedWhileItsParentEndsEndsToo) {
  for (int i = 0; i < 300; ++i) {
    auto [parent, cancel] = WithCancel(Context::Background());
    std::thread ender([cancel = cancel] { cancel(); });
    auto [child, cancelChild] = WithTimeout(parent, 1h);
    ender.join();
    ASSERT_TRUE(child.WaitFor(10s)) << "round " << i;
    EXPECT_TRUE(Is(child.Err(), ErrCanceled()));
  }
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, CancellationStopsBlockedSocketRead) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto reg = ctx.OnDone([fd = sv[0]] { shutdown(fd, SHUT_RDWR); });
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    char buf[16];
    (void)read(sv[0], buf, sizeof buf);
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  auto start = Clock::now();
  cancel();
  reader.join();
  EXPECT_LT(Clock::now() - start, 5s);  // woken by the cancel, not by data
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
}  // namespace core
