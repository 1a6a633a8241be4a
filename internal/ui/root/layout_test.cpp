#include <gtest/gtest.h>
#include <imgui.h>

#include "internal/ui/assistant/assistant.h"
#include "internal/ui/copilot/copilot.h"
#include "internal/ui/root/views.h"
#include "internal/ui/workspace/deskstate.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

// At 1360 px the copilot is a side panel beside a connected terminal: its
// input has the keyboard when it opens and again when clicked after the
// terminal was, and its toggles answer clicks.
TEST(RootLayout, TheCopilotsSidePanelTakesClicksAndKeys) {
  testsupport::TempDir dir;
  auto c = testsupport::NewTestController(dir);
  ASSERT_TRUE(c);
  InstallFeatures(*c);
  auto tab = std::make_shared<SessionTab>();
  tab->ID = "tab-1";
  tab->Title = "本机终端";
  tab->IsLocal = true;
  tab->State = SessionState::Connected;
  tab->Term = widgets::Terminal::NewDetached({});
  c->Sessions.push_back(tab);
  c->ActiveTabIdx = 1;
  provider::ProviderProfile profile;
  profile.ID = "p1";
  profile.Name = "本机";
  profile.Kind = std::string(provider::kKindOllama);
  profile.Model = "qwen3:8b";
  profile.Enabled = true;
  assistantState(*c).activeProfile = [profile] { return std::optional(profile); };

  testsupport::HeadlessUI ui(1360, 840, false);  // the view draws the main window's root
  auto draw = [&](Frame& f) { View(*c, f); };
  ui.Frames(2, draw);
  ToggleAICopilot(*c);
  ui.Frames(3, draw);
  ASSERT_NE(ui.registry.Find("ai-copilot-wing"), nullptr);
  auto& input = copilotState(*c).AICopilot.Input;
  ImGui::GetIO().AddInputCharactersUTF8("df");
  ui.Frames(2, draw);
  EXPECT_EQ(input, "df") << "the opened panel's input did not take the keys";

  ui.ClickAt(ImVec2(400, 500), draw);  // the terminal
  ImGui::GetIO().AddInputCharactersUTF8("x");
  ui.Frames(2, draw);
  EXPECT_EQ(input, "df");
  ASSERT_TRUE(ui.Click("ai-copilot-input", draw));
  ImGui::GetIO().AddInputCharactersUTF8(" -h");
  ui.Frames(2, draw);
  EXPECT_EQ(input, "df -h") << "a click into the panel's input did not give it the keys";

  const bool attach = deskState(*c).aiAttachTerminal;
  ASSERT_TRUE(ui.Click("ai-attach-terminal", draw));
  EXPECT_NE(deskState(*c).aiAttachTerminal, attach) << "the @终端 toggle did not answer the click";
  c->Close();
}

}  // namespace
}  // namespace workspace
