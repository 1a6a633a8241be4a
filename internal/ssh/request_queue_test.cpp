#include "internal/ssh/request_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/ssh/connection.h"

namespace ssh {
namespace {

std::string outcome(Waiter& w) {
  {
    std::lock_guard lock(w.mu);
    if (!w.done) return "pending";
  }
  auto st = w.Wait(core::Context::Background());
  return st ? "ok" : st.error().Message();
}

// One request at a time, in order: while the front one waits for its reply
// nothing behind it is sent, and a refusal carries the request's own text.
TEST(RequestQueue, SendsOneAtATimeInOrder) {
  RequestQueue q;
  std::vector<std::string> calls;
  int ptyAnswers = 0;
  auto pty = q.Push(
      [&](ssh_channel) {
        calls.push_back("pty");
        return ++ptyAnswers == 1 ? SSH_AGAIN : SSH_OK;
      },
      "ssh: pty-req failed");
  auto shell = q.Push(
      [&](ssh_channel) {
        calls.push_back("shell");
        return SSH_OK;
      },
      "ssh: shell failed");
  EXPECT_TRUE(q.Unsent());
  EXPECT_FALSE(q.AwaitingReply());

  EXPECT_FALSE(q.Run(nullptr, nullptr));  // the pty request waits for its reply
  EXPECT_EQ(calls, std::vector<std::string>{"pty"});
  EXPECT_TRUE(q.AwaitingReply());
  EXPECT_FALSE(q.Unsent());  // the front one is out; nothing to send before its reply
  EXPECT_EQ(outcome(*pty), "pending");

  auto exec = q.Push(
      [&](ssh_channel) {
        calls.push_back("exec");
        return SSH_ERROR;
      },
      "ssh: exec failed");
  auto resize = q.Push(
      [&](ssh_channel) {
        calls.push_back("window-change");
        return SSH_OK;
      },
      "ssh: window-change failed");
  EXPECT_FALSE(q.Unsent());

  EXPECT_TRUE(q.Run(nullptr, nullptr));
  EXPECT_EQ(calls, (std::vector<std::string>{"pty", "pty", "shell", "exec", "window-change"}));
  EXPECT_FALSE(q.AwaitingReply());
  EXPECT_FALSE(q.Unsent());
  EXPECT_EQ(outcome(*pty), "ok");
  EXPECT_EQ(outcome(*shell), "ok");
  EXPECT_EQ(outcome(*exec), "ssh: exec failed");  // a refusal fails that request alone
  EXPECT_EQ(outcome(*resize), "ok");
  EXPECT_FALSE(q.Run(nullptr, nullptr));  // nothing left
}

TEST(RequestQueue, FailEndsEveryQueuedRequestAndSendsNothingMore) {
  RequestQueue q;
  int sent = 0;
  auto first = q.Push(
      [&](ssh_channel) {
        ++sent;
        return SSH_AGAIN;
      },
      "ssh: exec failed");
  auto second = q.Push(
      [&](ssh_channel) {
        ++sent;
        return SSH_OK;
      },
      "ssh: signal failed");
  EXPECT_FALSE(q.Run(nullptr, nullptr));
  q.Fail(ErrChannelClosed());
  EXPECT_EQ(outcome(*first), "ssh: channel closed");
  EXPECT_EQ(outcome(*second), "ssh: channel closed");
  EXPECT_FALSE(q.Unsent());
  EXPECT_FALSE(q.Run(nullptr, nullptr));
  EXPECT_EQ(sent, 1);
}

TEST(Waiter, OutcomeFromAnotherThreadAndGivingUpWithTheContext) {
  {
    Waiter w;
    std::thread t([&] { w.Finish(core::Error("ssh: shell failed")); });
    auto st = w.Wait(core::Context::Background());
    t.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "ssh: shell failed");
    EXPECT_FALSE(w.Abandoned());
    w.Finish(std::nullopt);  // only the first outcome counts
    EXPECT_FALSE(w.Wait(core::Context::Background()));
  }
  {
    Waiter w;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::thread t([cancel = cancel] { cancel(); });
    auto st = w.Wait(ctx);
    t.join();
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), core::ErrCanceled())) << st.error().Message();
    EXPECT_TRUE(w.Abandoned());  // the owner thread undoes what it finishes later
  }
}

}  // namespace
}  // namespace ssh
