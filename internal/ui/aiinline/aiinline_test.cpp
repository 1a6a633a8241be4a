/*
 * Exercises the capsule from description to shell command against a fake model service, with a
 * real controller and a detached terminal. A test queues the model's reply first, starts a
 * generation, and pumps the UI queue until loading ends, because the task's results arrive only
 * through that queue. State is then checked directly, or the capsule is drawn headlessly and its
 * buttons are clicked.
 */
#include "internal/ui/aiinline/aiinline.h"

#include <gtest/gtest.h>

#include "internal/audit/audit.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"
#include "tests/support/model_services.h"

namespace workspace {
namespace {

using testsupport::ModelProtocol;
using testsupport::ModelServiceFake;
using testsupport::PumpUntil;

// The members are destroyed in reverse order, the fake service first, so TearDown closes the
// controller while the service and the profile still exist.
struct InlineFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<Controller> c = testsupport::NewTestController(dir);
  SessionTabPtr tab;
  std::shared_ptr<widgets::Terminal> term;
  provider::ProviderProfile profile;
  ModelServiceFake fake{ModelProtocol::OpenAI};

  void SetUp() override {
    ASSERT_TRUE(c);
    tab = std::make_shared<SessionTab>();
    tab->ID = "tab-1";
    tab->Title = "本机终端";
    tab->IsLocal = true;
    tab->State = SessionState::Connected;
    term = widgets::Terminal::NewDetached({});
    tab->Term = term;
    c->Sessions.push_back(tab);
    // Tab indexes start at 1: index 1 is Sessions[0], and 0 is the hub.
    c->ActiveTabIdx = 1;
    profile.ID = "p1";
    profile.Name = "测试";
    profile.Kind = std::string(provider::kKindOpenAICompatible);
    profile.Model = "m1";
    profile.Enabled = true;
    profile.BaseURL = fake.BaseURL();
    // The profile is copied at each call, so a test may change the member after SetUp and the next
    // generation sees it.
    assistantState(*c).activeProfile = [this] { return std::optional(profile); };
  }
  void TearDown() override {
    if (c) c->Close();
  }
  AIInlineState& s() { return aiInlineState(*c); }
  // Queues one reply of the model.
  void reply(const std::string& text) { fake.QueueChat(fake.StandardReply({text}, std::nullopt)); }
  // Loading is set before GenerateAIInlineAsync returns, so the pump can't stop before a started
  // task has reported. True means only that loading ended; the suggestion or the error text tells
  // how.
  bool generated(std::string_view description) {
    GenerateAIInlineAsync(*c, description);
    return PumpUntil(c->UI, [&] { return !s().Loading; });
  }
  // The callbacks are built anew for each frame, so a change of the active tab reaches the view on
  // the next draw.
  testsupport::HeadlessUI::DrawFn draw() {
    return [this](Frame& f) {
      beginModalLayer();
      RenderAIInlineCapsule(*c, f, s(), aiInlineCallbacks(*c, c->workspacePalette(true)));
      endModalLayer();
    };
  }
};

TEST_F(InlineFixture, ADescriptionGivesACommandThatRunsThroughTheGate) {
  OpenAIInlineCapsule(*c);
  ASSERT_TRUE(c->AIInlineOpen);
  reply("```json\n{\"command\":\"df -h\",\"summary\":\"查看磁盘\",\"parts\":[{\"token\":\"-h\",\"meaning\":\"易读单位\"}]}\n```");
  ASSERT_TRUE(generated("  查看磁盘空间  "));
  ASSERT_TRUE(s().Suggestion) << s().ErrorText;
  EXPECT_EQ(s().Suggestion->Command, "df -h");
  EXPECT_EQ(s().Suggestion->Risk.Level, "L0");
  EXPECT_EQ(s().Prompt, "查看磁盘空间");
  // The request: a system message with the inline prompt, then the description.
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("查看磁盘空间"), std::string::npos);

  testsupport::HeadlessUI ui(1200, 800);
  ui.Frames(5, draw());  // the modal sizes and centres itself to its content
  ASSERT_NE(ui.registry.Find("ai-run"), nullptr);
  EXPECT_FALSE(ui.registry.Find("ai-run")->Disabled);
  ASSERT_TRUE(ui.Click("ai-run", draw()));
  EXPECT_TRUE(c->AIInlineOpen);
  // L0 without auto-run asks in the gate's modal; confirming sends and records.
  auto& cp = assistantState(*c);
  ASSERT_TRUE(cp.confirm) << (c->Toasts.empty() ? "" : c->Toasts.front().Text);
  // Stands in for the click on the modal's confirm button, using the target, command and risk that
  // the gate stored.
  sendAICommand(*c, cp.confirm->target, cp.confirm->cmd, {}, cp.confirm->risk);
  ASSERT_TRUE(PumpUntil(c->UI, [&] { return term->TakeOutput() == "df -h\r"; }));
  auto q = audit::VerifyAndQuery(c->AuditLog->Path(), "", "ai", 0);
  ASSERT_EQ(q.Entries.size(), 1u);
  EXPECT_EQ(q.Entries[0].Action, "terminal_send");

  // "填入命令栏" puts the command into the bar and closes the capsule.
  ui.Frames(5, draw());  // the modal sizes and centres itself to its content
  ASSERT_TRUE(ui.Click("ai-inline-insert", draw()));
  // This call never closes a capsule whose open flag is still set, so the check below holds only
  // if the insertion itself cleared the flag.
  syncAIInlineOpen(*c);
  EXPECT_FALSE(c->AIInlineOpen);
}

TEST_F(InlineFixture, RepliesAndFailuresAsTheCapsuleShowsThem) {
  struct Case {
    std::string name, reply, command, error;
  };
  // The order matters: the second case follows a success, so it also proves that the earlier
  // suggestion is gone after a failure.
  const Case cases[] = {
      {"shell block only", "```bash\nuptime\n```", "uptime", ""},
      {"no command", "我不知道", "", "模型请求失败：未找到有效的命令 JSON 或 shell 代码块"},
  };
  for (const auto& k : cases) {
    reply(k.reply);
    ASSERT_TRUE(generated("看看")) << k.name;
    if (k.command.empty()) {
      EXPECT_FALSE(s().Suggestion) << k.name;
    } else {
      ASSERT_TRUE(s().Suggestion) << k.name;
      EXPECT_EQ(s().Suggestion->Command, k.command) << k.name;
      EXPECT_TRUE(s().Suggestion->Summary.empty()) << k.name;
    }
    EXPECT_EQ(s().ErrorText, k.error) << k.name;
  }
  // Blank descriptions do nothing.
  const auto before = fake.Requests().size();
  // The text is trimmed to nothing before any state is touched, so no request goes out.
  GenerateAIInlineAsync(*c, " \t ");
  EXPECT_FALSE(s().Loading);
  EXPECT_EQ(fake.Requests().size(), before);
  // Without a usable profile.
  assistantState(*c).activeProfile = [] { return std::optional<provider::ProviderProfile>(); };
  GenerateAIInlineAsync(*c, "看看");
  EXPECT_EQ(s().ErrorText, "请先配置 AI 模型");
  EXPECT_FALSE(s().Loading);
}

TEST_F(InlineFixture, AKeyInTheCommandIsRefusedAndMaskedElsewhere) {
  const std::string key = "sk-inline-secret-0123456789";
  profile.APIKeySecretID.clear();
  // The factory ignores the secret it is handed and builds the client with the test's key, so the
  // profile needs no stored one.
  assistantState(*c).clientFactory = [&](const provider::ProviderProfile& p, vault::SecretString) {
    return provider::NewClient(p, vault::SecretString(key), nullptr);
  };
  // A key inside the command refuses the whole suggestion, as masking it would leave a different
  // command to run. The second reply has the key only in descriptive text, which is masked while
  // the command stays usable.
  reply("{\"command\":\"curl -H 'Authorization: " + key + "' x\",\"summary\":\"s\"}");
  ASSERT_TRUE(generated("调用接口"));
  EXPECT_FALSE(s().Suggestion);
  EXPECT_EQ(s().ErrorText, "模型请求失败：建议命令包含敏感内容，请调整描述后重试");
  reply("{\"command\":\"uptime\",\"summary\":\"key " + key + "\",\"parts\":[{\"token\":\"uptime\",\"meaning\":\"" +
        key + "\"}]}");
  ASSERT_TRUE(generated("负载"));
  ASSERT_TRUE(s().Suggestion);
  EXPECT_EQ(s().Suggestion->Summary.find(key), std::string::npos) << s().Suggestion->Summary;
  EXPECT_EQ(s().Suggestion->Parts[0].Meaning.find(key), std::string::npos);
}

TEST_F(InlineFixture, AnUnreadableKeyKeepsTheDescription) {
  // No reply is queued, because opening the client fails before a request is made. The box was
  // cleared at the start, so the prompt checked below was put back by the failing task.
  profile.APIKeySecretID = "secret-gone";
  ASSERT_TRUE(generated("重启服务"));
  EXPECT_FALSE(s().Suggestion);
  EXPECT_EQ(s().ErrorText, "找不到已保存的 API 密钥，请重新配置");
  EXPECT_EQ(s().Prompt, "重启服务");
}

TEST_F(InlineFixture, ClosingDuringGenerationDropsTheLateReply) {
  auto held = fake.StandardReply({"{\"command\":\"uptime\"}"}, std::nullopt);
  held.holdOpen = true;  // the stream stays open after its text
  fake.QueueChat(held);
  OpenAIInlineCapsule(*c);
  GenerateAIInlineAsync(*c, "负载");
  EXPECT_TRUE(s().Loading);
  EXPECT_TRUE(s().Prompt.empty());  // cleared at once
  closeAIInline(*c);
  EXPECT_FALSE(s().Loading);
  // The order matters: once the task has ended, its last post is already queued, and draining then
  // runs it. It must change nothing, because closing moved the request number on.
  c->Tasks.Wait();  // the cancelled request ends
  c->UI.Drain();
  OpenAIInlineCapsule(*c);
  EXPECT_FALSE(s().Loading);
  EXPECT_FALSE(s().Suggestion);
  EXPECT_TRUE(s().ErrorText.empty());
}

TEST_F(InlineFixture, OpeningNeedsASessionInTheMainWindowAndNoSettings) {
  // Each step lifts one obstacle: settings open, then the hub active, then neither. The last
  // toggle shows that the same call also closes.
  c->SettingsOpen = true;
  toggleAIInline(*c);
  EXPECT_FALSE(c->AIInlineOpen);
  c->SettingsOpen = false;
  c->ActiveTabIdx = 0;  // the hub
  toggleAIInline(*c);
  EXPECT_FALSE(c->AIInlineOpen);
  c->ActiveTabIdx = 1;
  toggleAIInline(*c);
  EXPECT_TRUE(c->AIInlineOpen);
  toggleAIInline(*c);
  EXPECT_FALSE(c->AIInlineOpen);
}

TEST_F(InlineFixture, AHighRiskAcknowledgementIsVoidedByAnotherTab) {
  reply("{\"command\":\"rm -rf /var/lib/app\",\"summary\":\"删除\"}");
  ASSERT_TRUE(generated("清理"));
  ASSERT_TRUE(s().Suggestion);
  // Without a risk that needs acknowledgement the run button would not be held back, and the
  // checks below would prove nothing.
  ASSERT_TRUE(aiNeedsAck(s().Suggestion->Risk));
  OpenAIInlineCapsule(*c);
  testsupport::HeadlessUI ui(1200, 900);
  ui.Frames(5, draw());  // the modal sizes and centres itself to its content
  ASSERT_NE(ui.registry.Find("ai-run"), nullptr);
  EXPECT_TRUE(ui.registry.Find("ai-run")->Disabled);
  ASSERT_TRUE(ui.Click("ai-danger-ack", draw()));
  EXPECT_TRUE(s().DangerAck);
  // The registry describes the last drawn frame, so the button's new state is visible only after
  // another one.
  ui.Frame(draw());
  EXPECT_FALSE(ui.registry.Find("ai-run")->Disabled);
  // Another tab becomes the target: the tick no longer holds.
  auto other = std::make_shared<SessionTab>();
  other->ID = "tab-2";
  other->IsLocal = true;
  other->State = SessionState::Connected;
  other->Title = "另一个";
  other->Term = widgets::Terminal::NewDetached({});
  c->Sessions.push_back(other);
  // Only the index changes here; the tick is dropped while the next frames are drawn, since it was
  // given for the first tab.
  c->ActiveTabIdx = 2;
  ui.Frames(5, draw());  // the modal sizes and centres itself to its content
  EXPECT_FALSE(s().DangerAck);
  EXPECT_TRUE(ui.registry.Find("ai-run")->Disabled);
}

}  // namespace
}  // namespace workspace
