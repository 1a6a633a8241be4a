/*
 * Exercises the gate with real worker threads while the test thread plays the UI. Workers started
 * with std::async block inside a prompt, and the steps they post pile up in a queue until the test
 * drains it. A pending record therefore appears or is withdrawn only during a drain, whereas the
 * answer methods change it at once. Since posted steps, answers and checks all run on the test
 * thread, the records need no lock. The tests cover one-at-a-time prompts, cancellation, login
 * answers and the order of conflict questions.
 */
#include "internal/ui/workspace/question_gate.h"

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace workspace {
namespace {

using namespace std::chrono_literals;

// A stand-in UI thread: posted steps run when the test drains them.
struct UIQueue {
  // Guards the queue, which workers fill while the test thread empties it.
  std::mutex mu;
  std::deque<std::function<void()>> q;
  void post(std::function<void()> fn) {
    std::lock_guard l(mu);
    q.push_back(std::move(fn));
  }
  // Runs what was posted until `pred` holds (generous limit for loaded CI).
  bool drainUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::deque<std::function<void()>> batch;
      {
        std::lock_guard l(mu);
        // Swapping the batch out lets the steps run without the mutex, so a step may post again
        // without deadlocking.
        batch.swap(q);
      }
      for (auto& f : batch) f();
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last check after the limit, in case the condition came to hold during the final sleep.
    return pred();
  }
};

// The queue is declared before the gate whose post function uses it, so it outlives the gate's own
// reference. Tests declare their futures after the fixture: a future from std::async waits for its
// thread when destroyed, so workers finish before the fixture goes.
struct Fixture {
  UIQueue ui;
  std::pair<core::Context, core::CancelFunc> closed = core::WithCancel(core::Context::Background());
  std::shared_ptr<QuestionGate> gate = std::make_shared<QuestionGate>(
      [this](const SessionTabPtr&, std::function<void()> fn) { ui.post(std::move(fn)); }, closed.first);
};

// Only the host and port differ between prompts, which is how the tests tell the questions apart.
ssh::HostKeyPrompt prompt(std::string hp) {
  ssh::HostKeyPrompt p;
  p.HostPort = std::move(hp);
  p.Fingerprint = "SHA256:x";
  return p;
}

TEST(QuestionGate, HostKeyQuestionsAreSerialised) {
  Fixture f;
  auto bg = core::Context::Background();
  auto a = std::async(std::launch::async, [&] { return f.gate->promptHostKey(bg, nullptr, prompt("a:22")); });
  ASSERT_TRUE(f.ui.drainUntil([&] { return f.gate->PendingHostKey.has_value(); }));
  std::string first = f.gate->PendingHostKey->Prompt.HostPort;
  auto b = std::async(std::launch::async, [&] { return f.gate->promptHostKey(bg, nullptr, prompt("b:22")); });
  // The second question waits at the gate while the first is shown.
  EXPECT_FALSE(f.ui.drainUntil([&] { return f.gate->PendingHostKey->Prompt.HostPort != first; }, 300ms));
  f.gate->answerHostKey(ssh::kHostKeyAcceptAndSave);
  EXPECT_FALSE(f.gate->PendingHostKey.has_value());
  // The second question appears only after the first worker has returned and freed the gate, and
  // its posted step has been drained.
  ASSERT_TRUE(f.ui.drainUntil([&] { return f.gate->PendingHostKey.has_value(); }));
  EXPECT_NE(f.gate->PendingHostKey->Prompt.HostPort, first);
  f.gate->answerHostKey(ssh::kHostKeyReject);
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ((first == "a:22" ? *ra : *rb), ssh::kHostKeyAcceptAndSave);
  EXPECT_EQ((first == "a:22" ? *rb : *ra), ssh::kHostKeyReject);
  // Both results are in, and each worker frees the gate before its result is delivered, so the
  // gate must be free by now.
  EXPECT_FALSE(f.gate->gateHeld());
}

TEST(QuestionGate, CancelWhileShownOrWaiting) {
  Fixture f;
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto shown = std::async(std::launch::async, [&] { return f.gate->promptHostKey(ctx, nullptr, prompt("a:22")); });
  ASSERT_TRUE(f.ui.drainUntil([&] { return f.gate->PendingHostKey.has_value(); }));
  // A second dial waits at the gate; cancelling it never shows a dialog.
  auto [ctx2, cancel2] = core::WithCancel(core::Context::Background());
  auto waiting = std::async(
      std::launch::async, [&] { return f.gate->promptInteractiveAuth(ctx2, nullptr, "c1", "h", "Password:", false); });
  // Gives the worker time to reach the gate. The outcome is the same if it is slower, because
  // acquire checks the context before waiting.
  std::this_thread::sleep_for(50ms);
  cancel2();
  // No drain is needed here: the prompt fails in acquire, before it posts anything.
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(core::ErrCanceled()));
  cancel();
  auto s = shown.get();
  ASSERT_FALSE(s);
  // The worker has returned by now but only posted the removal, so the record stays until this
  // drain runs it.
  ASSERT_TRUE(f.ui.drainUntil([&] { return !f.gate->PendingHostKey.has_value(); }));
  EXPECT_FALSE(f.gate->PendingAuth.has_value());
  // A question whose context ended before the UI step ran is never shown.
  auto [ctx3, cancel3] = core::WithCancel(core::Context::Background());
  auto late = std::async(std::launch::async, [&] { return f.gate->promptHostKey(ctx3, nullptr, prompt("c:22")); });
  std::this_thread::sleep_for(50ms);
  cancel3();
  EXPECT_FALSE(late.get());
  // The condition never holds, so this keeps draining for the full 100 ms and runs the late step,
  // which must see the ended context and show nothing.
  f.ui.drainUntil([] { return false; }, 100ms);
  EXPECT_FALSE(f.gate->PendingHostKey.has_value());
}

TEST(QuestionGate, InteractiveAnswers) {
  struct Case {
    std::string question;
    bool echo;
    bool offersSave;
  };
  // The same "Password:" appears with and without echo to show that echo alone rules out saving.
  // "One-time password:" shows that containing the word is not enough.
  const Case cases[] = {{"Password:", false, true},           {"请输入密码", false, true},
                        {"Verification code:", false, false}, {"One-time password:", false, false},
                        {"Password:", true, false},           {"动态口令:", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(asksForPassword(c.question, c.echo), c.offersSave);
  }
  Fixture f;
  auto bg = core::Context::Background();
  auto r = std::async(std::launch::async,
                      [&] { return f.gate->promptInteractiveAuth(bg, nullptr, "conn_1", "web", "Password:", false); });
  ASSERT_TRUE(f.ui.drainUntil([&] { return f.gate->PendingAuth.has_value(); }));
  EXPECT_EQ(f.gate->PendingAuth->ConnID, "conn_1");
  EXPECT_TRUE(f.gate->PendingAuth->SaveToVault);
  // Keeps the buffer alive on its own, since answering destroys the record that holds it.
  auto buf = f.gate->PendingAuth->InputValue;
  buf->value = "";  // an empty answer is an answer
  f.gate->answerAuth(true);
  auto got = r.get();
  // The success flag, not the text, separates this empty answer from a cancelled one.
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");

  auto r2 = std::async(std::launch::async,
                       [&] { return f.gate->promptInteractiveAuth(bg, nullptr, "conn_1", "web", "Code:", true); });
  ASSERT_TRUE(f.ui.drainUntil([&] { return f.gate->PendingAuth.has_value(); }));
  // An echoed question carries no connection ID even though the caller passed one.
  EXPECT_EQ(f.gate->PendingAuth->ConnID, "");
  auto typed = f.gate->PendingAuth->InputValue;
  typed->value = "123456";
  f.gate->answerAuth(false);
  EXPECT_TRUE(typed->value.empty());  // the typed text is wiped with the dialog
  auto got2 = r2.get();
  ASSERT_FALSE(got2);
  EXPECT_EQ(got2.error().Message(), "用户取消了交互认证输入");

  // Closing the Controller ends a wait.
  auto r3 = std::async(std::launch::async,
                       [&] { return f.gate->promptInteractiveAuth(bg, nullptr, "", "web", "Password:", false); });
  ASSERT_TRUE(f.ui.drainUntil([&] { return f.gate->PendingAuth.has_value(); }));
  // Cancels the context given to the gate as its closing signal. The worker's own context is still
  // live, so the error must come from the closing.
  f.closed.second();
  auto got3 = r3.get();
  ASSERT_FALSE(got3);
  EXPECT_TRUE(got3.error().Is(core::ErrCanceled()));
}

TEST(QuestionGate, ConflictQuestionsQueueInOrder) {
  Fixture f;
  // Default tabs are enough, because the gate only compares their addresses.
  auto tabA = std::make_shared<SessionTab>();
  auto tabB = std::make_shared<SessionTab>();
  auto bg = core::Context::Background();
  sftp::ConflictPrompt p1, p2, p3;
  p1.RelPath = "one";
  p2.RelPath = "two";
  p3.RelPath = "three";
  auto a1 = std::async(std::launch::async, [&] { return f.gate->promptConflict(bg, tabA, p1); });
  // Waiting for each question to be queued before starting the next worker fixes the order, which
  // thread start-up alone would not.
  ASSERT_TRUE(f.ui.drainUntil([&] { return f.gate->PendingConflicts.size() == 1; }));
  auto b1 = std::async(std::launch::async, [&] { return f.gate->promptConflict(bg, tabB, p2); });
  ASSERT_TRUE(f.ui.drainUntil([&] { return f.gate->PendingConflicts.size() == 2; }));
  auto a2 = std::async(std::launch::async, [&] { return f.gate->promptConflict(bg, tabA, p3); });
  ASSERT_TRUE(f.ui.drainUntil([&] { return f.gate->PendingConflicts.size() == 3; }));
  // The head is the first question; the second did not overwrite it.
  EXPECT_EQ(f.gate->PendingConflicts.front().Prompt.RelPath, "one");
  f.gate->answerConflict(sftp::kConflictSkip, true);
  auto r1 = a1.get();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->action, sftp::kConflictSkip);
  EXPECT_TRUE(r1->applyAll);
  // No drain is needed, since answering removes the head directly.
  EXPECT_EQ(f.gate->PendingConflicts.front().Prompt.RelPath, "two");
  // Closing tab A cancels its remaining question; B's stays.
  f.gate->cancelConflictsOf(tabA.get());
  // This is the third question, taken from behind tab B's, so the cancellation reaches past the
  // head.
  auto r3 = a2.get();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->action, sftp::kConflictCancel);
  ASSERT_EQ(f.gate->PendingConflicts.size(), 1u);
  // A transfer whose context ends removes its own question.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  sftp::ConflictPrompt p4;
  p4.RelPath = "four";
  auto b2 = std::async(std::launch::async, [&] { return f.gate->promptConflict(ctx, tabB, p4); });
  ASSERT_TRUE(f.ui.drainUntil([&] { return f.gate->PendingConflicts.size() == 2; }));
  cancel();
  EXPECT_FALSE(b2.get());
  // The withdrawn question leaves the queue only when its posted removal is drained.
  ASSERT_TRUE(f.ui.drainUntil([&] { return f.gate->PendingConflicts.size() == 1; }));
  EXPECT_EQ(f.gate->PendingConflicts.front().Prompt.RelPath, "two");
  // Also lets the last worker finish. Left unanswered, it would block the test when its future is
  // destroyed.
  f.gate->answerConflict(sftp::kConflictOverwrite, false);
  EXPECT_EQ(b1.get()->action, sftp::kConflictOverwrite);
}

}  // namespace
}  // namespace workspace
