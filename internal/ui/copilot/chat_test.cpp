/*
 * Runs the chat flow end to end against a controller from the test support code. Requests go
 * either to a model service fake or to a scripted client handed out by a replaced factory. The
 * background task only posts its updates, so a test has to drain the UI queue before it can see a
 * change in the conversation. Covered are the size cap, cards, history, update throttling,
 * stopping, clearing, unreadable keys and a missing profile.
 */
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/ui/copilot/copilot.h"
#include "internal/ui/copilot/views.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"
#include "tests/support/model_services.h"

namespace workspace {
namespace {

using testsupport::PumpUntil;

// A client that plays a fixed list of events, each after the test allows it.
class scriptedClient : public provider::Client {
 public:
  std::vector<provider::StreamEvent> events;
  // Mutable because StreamChat is const but has to record each request it receives.
  mutable std::vector<provider::ChatRequest> seen;
  core::Result<std::vector<std::string>> ListModels(const core::Context&) const override {
    return std::vector<std::string>{};
  }
  // Plays the events back to back on the calling thread and looks at the context before each one,
  // so a cancelled request ends with the context's error.
  core::Status StreamChat(const core::Context& ctx, const provider::ChatRequest& req,
                          const provider::StreamCallback& onEvent) const override {
    seen.push_back(req);
    for (const auto& e : events) {
      if (ctx.Done()) return core::Fail(ctx.Err());
      onEvent(e);
    }
    return core::Ok();
  }
  core::Status TestConnection(const core::Context&) const override { return core::Ok(); }
};

// Gives each test its own directory, controller and enabled profile. The directory is declared
// before the controller, so it is destroyed after it.
struct ChatFixture : ::testing::Test {
  testsupport::TempDir dir;
  // Held by a shared pointer because SendAIChatAsync takes a weak pointer from the controller for
  // its task.
  std::shared_ptr<Controller> c = testsupport::NewTestController(dir);
  provider::ProviderProfile profile;

  void SetUp() override {
    ASSERT_TRUE(c);
    profile.ID = "p1";
    profile.Name = "测试";
    profile.Kind = std::string(provider::kKindOpenAICompatible);
    profile.Model = "m1";
    profile.Enabled = true;
    // Copies the profile anew at each call, so a test can change the address or key after SetUp
    // and the next request uses it.
    assistantState(*c).activeProfile = [this] { return std::optional(profile); };
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp failed, so the pointer may be null here.
    if (c) c->Close();
  }
  AICopilotState& cp() { return copilotState(*c).AICopilot; }
  // Streaming is cleared by an update that waits in the UI queue, so the queue is pumped while
  // waiting. The result is false if the wait runs out.
  bool finish() {
    return PumpUntil(c->UI, [&] { return !cp().Streaming; });
  }
};

// A reply far beyond what the conversation can draw (50 MB, one unbroken
// word outside any code block): the request ends at the cap, the message
// says the rest was cut, and no update the window drew ever held more than
// the cap, so every frame of the conversation stays bounded.
TEST_F(ChatFixture, AFiftyMegabyteReplyIsCutWithANotice) {
  testsupport::ModelServiceFake fake(testsupport::ModelProtocol::OpenAI);
  // 6400 pieces of 8192 bytes make 52,428,800 bytes, which is 50 MB counted in steps of 1024.
  const std::string piece(8 * 1024, 'Q');
  fake.QueueChat(fake.StandardReply(std::vector<std::string>(6400, piece), std::nullopt));
  profile.BaseURL = fake.BaseURL();
  SendAIChatAsync(*c, "把日志全文发给我", false, false, false);
  ASSERT_EQ(cp().Messages.size(), 2u);
  testsupport::HeadlessUI ui(1360, 840);
  const copilotCallbacks cb = aiCopilotCallbacks(*c, theme::WorkspacePalette(true, "glacier"));
  auto draw = [&](Frame& f) { renderAIConversation(f, cp(), ImVec2(1008, 60), ImVec2(1360, 830), cb); };
  std::size_t largest = 0;
  int frames = 0;
  // Measures the reply and draws a frame on each check, so intermediate states are covered as well
  // as the final one. The last check still draws before it reports the end.
  ASSERT_TRUE(PumpUntil(
      c->UI,
      [&] {
        largest = std::max(largest, cp().Messages[1].Content.size());
        ui.Frame(draw);
        frames++;
        return !cp().Streaming;
      },
      std::chrono::seconds(120)));
  const auto& reply = cp().Messages[1];
  EXPECT_EQ(reply.ErrorText, kAIReplyCutNotice);
  // The letters are single bytes, so the cut falls exactly on the cap with no step back to a
  // character start.
  EXPECT_EQ(reply.Content, std::string(kAIReplyCapBytes, 'Q'));
  EXPECT_LE(largest, kAIReplyCapBytes);
  EXPECT_TRUE(reply.Commands.empty());
  EXPECT_FALSE(reply.Streaming);
  // Without at least one pass, the largest size would still be 0 and its check would prove
  // nothing.
  EXPECT_GT(frames, 0);
  ui.Frame(draw);
}

TEST_F(ChatFixture, AReplyWithAShellFenceGivesACard) {
  testsupport::ModelServiceFake fake(testsupport::ModelProtocol::OpenAI);
  // The fence is spread over three pieces, so the card can only come from the joined reply.
  fake.QueueChat(fake.StandardReply({"先看负载：\n\n```bash\n", "uptime\n", "```\n"}, std::nullopt));
  profile.BaseURL = fake.BaseURL();
  SendAIChatAsync(*c, "  机器很慢  ", false, false, false);
  // Both messages exist as soon as the call returns. Streaming is still set because the UI queue
  // has not been drained yet, however fast the task was.
  ASSERT_EQ(cp().Messages.size(), 2u);
  EXPECT_TRUE(cp().Streaming);
  EXPECT_TRUE(cp().Input.empty());
  EXPECT_EQ(cp().Messages[0].ID, cp().Messages[1].ID + "-user");
  ASSERT_TRUE(finish());
  const auto& user = cp().Messages[0];
  const auto& reply = cp().Messages[1];
  // The blanks around the prompt were trimmed before the request was made.
  EXPECT_EQ(user.Content, "机器很慢");
  EXPECT_EQ(user.ContextSummary, "未附带会话上下文");
  EXPECT_EQ(cp().ContextPreview, user.ContextSummary);
  EXPECT_EQ(reply.ErrorText, "");
  EXPECT_FALSE(reply.Streaming);
  ASSERT_EQ(reply.Commands.size(), 1u);
  EXPECT_EQ(reply.Commands[0].Command, "uptime");
  EXPECT_EQ(reply.Commands[0].Risk.Level, "L0");
  // The request: system message first, then the prompt.
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("你是 SSH 工作台的运维助手。"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("机器很慢"), std::string::npos);

  // The next request carries the finished exchange as history.
  fake.QueueChat(fake.StandardReply({"好的"}, std::nullopt));
  SendAIChatAsync(*c, "继续", false, false, false);
  ASSERT_TRUE(finish());
  reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1].body.find("机器很慢"), std::string::npos);
  // The command was in the first reply, so finding it here shows that the assistant's side of the
  // history was sent too.
  EXPECT_NE(reqs[1].body.find("uptime"), std::string::npos);
}

TEST_F(ChatFixture, UpdatesArePostedAtMostEvery40ms) {
  auto client = std::make_shared<scriptedClient>();
  for (const char* piece : {"a", "b", "c", "d", "e", "f"}) client->events.push_back({piece, "", {}, {}, false, ""});
  assistantState(*c).clientFactory = [client](const provider::ProviderProfile&, vault::SecretString) {
    // The factory has to hand out a client it gives up ownership of, while the test keeps the
    // scripted one to inspect. This wrapper is owned by the request and forwards each call to the
    // shared client.
    struct ref : provider::Client {
      std::shared_ptr<scriptedClient> c;
      core::Result<std::vector<std::string>> ListModels(const core::Context& x) const override {
        return c->ListModels(x);
      }
      core::Status StreamChat(const core::Context& x, const provider::ChatRequest& r,
                              const provider::StreamCallback& f) const override {
        return c->StreamChat(x, r, f);
      }
      core::Status TestConnection(const core::Context& x) const override { return c->TestConnection(x); }
    };
    auto r = std::make_unique<ref>();
    r->c = client;
    return core::Result<std::unique_ptr<provider::Client>>(std::move(r));
  };
  // Each delta reads the clock once: 0, 10, 39.999999, 40, 79.999999, 80.000001 ms.
  using namespace std::chrono;
  // The gaps since the last posted update are 10 and 39.999999 ms, both dropped, then 40 ms,
  // posted; after that 39.999999 ms, dropped, and 40.000001 ms, posted. The updates therefore read
  // a, abcd and abcdef.
  const std::vector<nanoseconds> at = {0ns, 10ms, 39'999'999ns, 40ms, 79'999'999ns, 80'000'001ns};
  auto calls = std::make_shared<std::atomic<int>>(0);
  const auto t0 = steady_clock::now();
  // The counter is atomic because the background task advances it while the test thread reads it.
  // A read past the list would get the last time again.
  copilotState(*c).clock = [=] { return t0 + at[std::size_t(std::min<int>((*calls)++, int(at.size()) - 1))]; };
  SendAIChatAsync(*c, "hi", false, false, false);
  // The user's message, updates at 0, 40 and 80.000001 ms, the final one.
  std::size_t posted = 0;
  const auto limit = steady_clock::now() + 30s;
  while (cp().Streaming && steady_clock::now() < limit) {
    // Adds up what each drain reports, which is how the test counts posted updates: one for the
    // prompt, three for the stream and one at the end.
    posted += c->UI.Drain();
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_FALSE(cp().Streaming);
  // One clock read for each of the six deltas, including those that gave no update.
  EXPECT_EQ(*calls, 6);
  EXPECT_EQ(posted, 5u);
  EXPECT_EQ(cp().Messages[1].Content, "abcdef");
}

TEST_F(ChatFixture, StopKeepsThePartialReplyAndDropsLateDeltas) {
  testsupport::ModelServiceFake fake(testsupport::ModelProtocol::OpenAI);
  auto held = fake.StandardReply({"第一段", "第二段"}, std::nullopt);
  held.holdOpen = true;
  held.gap = std::chrono::milliseconds(0);
  // Keep the stream open after the first piece.
  held.chunks.resize(2);
  fake.QueueChat(held);
  profile.BaseURL = fake.BaseURL();
  SendAIChatAsync(*c, "讲讲", false, false, false);
  // Waits for some text to arrive, so that there is a partial reply to keep.
  ASSERT_TRUE(PumpUntil(c->UI, [&] { return !cp().Messages[1].Content.empty(); }));
  stopAIChat(*c);
  EXPECT_FALSE(cp().Streaming);
  EXPECT_EQ(cp().Messages[1].ErrorText, "已停止生成");
  EXPECT_FALSE(cp().Messages[1].Streaming);
  // Copied right after the stop, to compare with the message once the late updates have been
  // drained.
  const std::string partial = cp().Messages[1].Content;
  EXPECT_TRUE(copilotState(*c).streamID.empty());
  // Whatever the cancelled task still posts changes nothing.
  c->Tasks.Close();
  c->UI.Drain();
  EXPECT_EQ(cp().Messages[1].Content, partial);
  EXPECT_EQ(cp().Messages[1].ErrorText, "已停止生成");
  // Cards are set by the final update alone, and that one was dropped because stopping emptied the
  // stream ID.
  EXPECT_TRUE(cp().Messages[1].Commands.empty());
}

TEST_F(ChatFixture, AnUnreadableKeyStillShowsThePrompt) {
  // Names a key that was not stored, so opening the client fails before a request is made.
  profile.APIKeySecretID = "secret-gone";
  profile.BaseURL = "http://127.0.0.1:9/v1";
  c->PrivacyMask = true;
  SendAIChatAsync(*c, "看看 10.20.30.40 的日志", false, false, false);
  ASSERT_TRUE(finish());
  EXPECT_EQ(cp().Messages[1].ErrorText, "找不到已保存的 API 密钥，请重新配置");
  // With masking on, the start of the address stays readable and its middle must be gone, even
  // though the request failed.
  EXPECT_NE(cp().Messages[0].Content.find("看看 10."), std::string::npos);
  EXPECT_EQ(cp().Messages[0].Content.find("20.30"), std::string::npos);
  EXPECT_TRUE(cp().Messages[1].Commands.empty());
  // A failed reply is left out of the next request's history.
  auto client = std::make_shared<scriptedClient>();
  client->events.push_back({"ok", "", {}, {}, false, ""});
  // With the key name cleared, the second request can open its client.
  profile.APIKeySecretID.clear();
  assistantState(*c).clientFactory = [client](const provider::ProviderProfile&, vault::SecretString) {
    struct ref : provider::Client {
      std::shared_ptr<scriptedClient> c;
      core::Result<std::vector<std::string>> ListModels(const core::Context& x) const override {
        return c->ListModels(x);
      }
      core::Status StreamChat(const core::Context& x, const provider::ChatRequest& r,
                              const provider::StreamCallback& f) const override {
        return c->StreamChat(x, r, f);
      }
      core::Status TestConnection(const core::Context& x) const override { return c->TestConnection(x); }
    };
    auto r = std::make_unique<ref>();
    r->c = client;
    return core::Result<std::unique_ptr<provider::Client>>(std::move(r));
  };
  SendAIChatAsync(*c, "再试", false, false, false);
  ASSERT_TRUE(finish());
  ASSERT_EQ(client->seen.size(), 1u);
  const auto& m = client->seen[0].Messages;
  ASSERT_EQ(m.size(), 3u);  // system, the earlier prompt, the new prompt
  // The first prompt carries no error text of its own, so it stays in the history although its
  // reply failed.
  EXPECT_EQ(m[1].Role, "user");
  EXPECT_EQ(m[2].Content, "再试");
}

TEST_F(ChatFixture, WithoutAProfileOnlyAToast) {
  assistantState(*c).activeProfile = [] { return std::optional<provider::ProviderProfile>(); };
  // A blank prompt returns before the profile is checked, so not even the toast may appear.
  SendAIChatAsync(*c, "   ", false, false, false);
  EXPECT_TRUE(c->Toasts.empty());
  SendAIChatAsync(*c, "你好", false, false, false);
  ASSERT_FALSE(c->Toasts.empty());
  EXPECT_EQ(c->Toasts.front().Text, "请先配置 AI 模型");
  EXPECT_TRUE(cp().Messages.empty());
}

TEST_F(ChatFixture, ClearStopsAndEmpties) {
  testsupport::ModelServiceFake fake(testsupport::ModelProtocol::OpenAI);
  auto held = fake.StandardReply({"x"}, std::nullopt);
  held.holdOpen = true;
  held.chunks.resize(1);
  fake.QueueChat(held);
  profile.BaseURL = fake.BaseURL();
  cp().Input = "草稿";
  SendAIChatAsync(*c, "问题", false, false, false);
  // Sending empties the input, so the draft is typed again to see whether clearing leaves it
  // alone.
  cp().Input = "草稿";
  clearAIChat(*c);
  EXPECT_TRUE(cp().Messages.empty());
  EXPECT_FALSE(cp().Streaming);
  EXPECT_EQ(cp().Input, "草稿");
  c->Tasks.Close();
  // Updates still in the queue must not bring messages back or index into the emptied list.
  c->UI.Drain();
  EXPECT_TRUE(cp().Messages.empty());
}

TEST(CopilotContext, TheLocalShellNamesTheRealSystem) {
  const std::string os = localOSName();
  EXPECT_FALSE(os.empty());
  // The search is case-sensitive and looks for the lower-case spelling only.
  EXPECT_EQ(os.find("windows"), std::string::npos);
}

}  // namespace
}  // namespace workspace
