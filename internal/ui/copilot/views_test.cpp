#include <gtest/gtest.h>

#include "internal/ui/copilot/views.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

using testsupport::PumpUntil;

struct PanelFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::shared_ptr<Controller> c = testsupport::NewTestController(dir);
  testsupport::HeadlessUI ui{1200, 800};
  SessionTabPtr tab;
  std::shared_ptr<widgets::Terminal> term;
  provider::ProviderProfile profile;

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
    c->ActiveTabIdx = 1;
    profile.ID = "p1";
    profile.Name = "本机";
    profile.Kind = std::string(provider::kKindOllama);
    profile.Model = "qwen3:8b";
    profile.Enabled = true;
    assistantState(*c).activeProfile = [this] { return std::optional(profile); };
    OpenAICopilot(*c);
  }
  void TearDown() override {
    if (c) c->Close();
  }
  void draw(Frame& f) {
    const auto cb = aiCopilotCallbacks(*c, theme::Palette{});
    RenderAICopilotWing(*c, f, ImVec2(848, 0), ImVec2(1200, 800), cb);
    beginModalLayer();
    renderAICommandConfirm(*c, f, theme::Palette{});
    endModalLayer();
    syncAICopilotOpen(*c);
  }
  testsupport::HeadlessUI::DrawFn drawFn() {
    return [this](Frame& f) { draw(f); };
  }
  void reply(std::string text) {
    AIChatMessage m;
    m.ID = "r1";
    m.Role = "assistant";
    m.Content = text;
    m.Commands = ExtractShellCommands(text);
    copilotState(*c).AICopilot.Messages.push_back(std::move(m));
  }
  AICommandCard& card() { return copilotState(*c).AICopilot.Messages.back().Commands.at(0); }
  const ElementRecord* el(std::string_view key) { return ui.registry.Find(key); }
};

// Opened, the panel's input has the keyboard: what is typed goes into it.
TEST_F(PanelFixture, TheOpenedPanelsInputTakesTheKeyboard) {
  ui.Frames(2, drawFn());
  ImGui::GetIO().AddInputCharactersUTF8("df -h");
  ui.Frames(2, drawFn());
  EXPECT_EQ(copilotState(*c).AICopilot.Input, "df -h");
}

TEST_F(PanelFixture, AHighRiskCardRunsOnlyWithItsTick) {
  reply("删除旧数据：\n\n```bash\nrm -rf /var/lib/app\n```\n");
  ui.Frame(drawFn());
  ASSERT_NE(el("ai-run"), nullptr);
  EXPECT_TRUE(el("ai-run")->Disabled);
  EXPECT_FALSE(el("ai-insert")->Disabled);
  ASSERT_NE(el("ai-review-target"), nullptr);
  ASSERT_TRUE(ui.Click("ai-danger-ack", drawFn()));
  EXPECT_TRUE(card().DangerAck);
  ui.Frame(drawFn());
  EXPECT_FALSE(el("ai-run")->Disabled);
  // Another tab and back: the tick is gone.
  auto other = std::make_shared<SessionTab>();
  other->State = SessionState::Connected;
  other->Term = widgets::Terminal::NewDetached({});
  c->Sessions.push_back(other);
  c->ActiveTabIdx = 2;
  ui.Frame(drawFn());
  c->ActiveTabIdx = 1;
  ui.Frame(drawFn());
  EXPECT_FALSE(card().DangerAck);
  EXPECT_TRUE(el("ai-run")->Disabled);

  ASSERT_TRUE(ui.Click("ai-danger-ack", drawFn()));
  ASSERT_TRUE(ui.Click("ai-run", drawFn()));
  EXPECT_FALSE(card().DangerAck);
  ASSERT_TRUE(PumpUntil(c->UI, [&] { return !c->Toasts.empty() && c->Toasts.front().Kind != ToastKind::Loading; }));
  EXPECT_EQ(c->Toasts.front().Text, "命令已发送至终端");
  EXPECT_EQ(term->TakeOutput(), "rm -rf /var/lib/app\r");
  ui.Frame(drawFn());
  EXPECT_TRUE(card().Executed);
}

TEST_F(PanelFixture, AChangeNeedsTheModalAndItsConfirmation) {
  reply("```sh\nsystemctl restart nginx\n```\n");
  ui.Frame(drawFn());
  EXPECT_FALSE(el("ai-run")->Disabled);
  ASSERT_TRUE(ui.Click("ai-run", drawFn()));
  ASSERT_TRUE(assistantState(*c).confirm);
  ui.Frame(drawFn());
  ASSERT_NE(el("ai-confirm-run"), nullptr);
  ASSERT_TRUE(ui.Click("ai-confirm-run", drawFn()));
  EXPECT_FALSE(assistantState(*c).confirm);
  ASSERT_TRUE(PumpUntil(c->UI, [&] { return !c->Toasts.empty() && c->Toasts.front().Kind != ToastKind::Loading; }));
  EXPECT_EQ(term->TakeOutput(), "systemctl restart nginx\r");
  // A pending command whose tab changed is dropped without a word.
  requestAICommand(*c, aiTarget(*c), "systemctl restart nginx", card().Risk, {});
  ASSERT_TRUE(assistantState(*c).confirm);
  c->ActiveTabIdx = 0;
  ui.Frame(drawFn());
  EXPECT_FALSE(assistantState(*c).confirm);
}

TEST_F(PanelFixture, CardsThatCannotRun) {
  // Unknown level: copy and insert, no run; while streaming nothing but copy.
  AIChatMessage m;
  m.ID = "r1";
  m.Role = "assistant";
  m.Content = "```sh\nuptime\n```\n";
  AICommandCard unknown;
  unknown.ID = "shell-1";
  unknown.Command = "uptime";
  m.Commands = {unknown};
  copilotState(*c).AICopilot.Messages.push_back(m);
  ui.Frame(drawFn());
  EXPECT_TRUE(el("ai-run")->Disabled);
  EXPECT_FALSE(el("ai-insert")->Disabled);
  EXPECT_FALSE(el("ai-copy")->Disabled);
  copilotState(*c).AICopilot.Messages[0].Streaming = true;
  ui.Frame(drawFn());
  EXPECT_TRUE(el("ai-insert")->Disabled);
  // A command that holds a marker is shown but can be neither copied nor run.
  copilotState(*c).AICopilot.Messages.clear();
  reply("```sh\ncurl -H 'Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789' https://x\n```\n");
  ui.Frame(drawFn());
  EXPECT_TRUE(el("ai-copy")->Disabled);
  EXPECT_TRUE(el("ai-run")->Disabled);
}

TEST_F(PanelFixture, EachCardSitsAtItsFenceAndRepeatsStayCode) {
  reply("一：\n```sh\nuptime\n```\n二：\n```sh\nuptime\n```\n");
  AIChatMessage& m = copilotState(*c).AICopilot.Messages.back();
  ASSERT_EQ(m.Commands.size(), 1u);
  std::vector<bool> drawn(1, false);
  EXPECT_EQ(nextAIDisplayCard(m, drawn, nullptr, "uptime"), 0);
  drawn[0] = true;
  EXPECT_EQ(nextAIDisplayCard(m, drawn, nullptr, "uptime"), -1);
  ui.Frame(drawFn());
  int cards = 0;
  for (const auto& e : ui.registry.Elements)
    if (e.Key.rfind("ai-card-", 0) == 0) cards++;
  EXPECT_EQ(cards, 1);
}

TEST_F(PanelFixture, SetupCardAndClosing) {
  assistantState(*c).activeProfile = [] { return std::optional<provider::ProviderProfile>(); };
  ui.Frame(drawFn());
  EXPECT_NE(el("ai-setup"), nullptr);
  EXPECT_EQ(el("ai-copilot-input"), nullptr);
  assistantState(*c).activeProfile = [this] { return std::optional(profile); };
  reply("```bash\nrm -rf /srv/old\n```\n");
  card().DangerAck = true;
  ui.Frame(drawFn());
  EXPECT_EQ(el("ai-setup"), nullptr);
  ASSERT_TRUE(ui.Click("ai-close", drawFn()));
  EXPECT_FALSE(c->AICopilotOpen);
  EXPECT_FALSE(card().DangerAck);
  ui.Frame(drawFn());
  EXPECT_EQ(el("ai-copilot-wing"), nullptr);
}

}  // namespace
}  // namespace workspace
