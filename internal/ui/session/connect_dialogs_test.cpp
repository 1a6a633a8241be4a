// The host-key question as the user meets it: the unknown and the changed key,
// the acknowledgement that guards "更新并连接", Esc, the masked host, and a
// panel that ends with its footer.
#include "internal/ui/session/connect_dialogs.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include "internal/ui/session/dial_worker.h"
#include "tests/support/controller_fixture.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

using testsupport::HeadlessUI;

const theme::Palette kPal = theme::WorkspacePalette(true, "glacier");

// Holds one controller and the reply channel its question answers into. A test calls ask(), draws
// frames with draw(), clicks or presses a key, then checks open() and reads the decision from
// `ch`. No dial runs: the question is put straight into the gate, so no worker thread waits on it.
struct HostKeyFixture {
  testsupport::TempDir dir;
  std::shared_ptr<Controller> c = testsupport::NewTestController(dir);
  std::shared_ptr<core::ReplyChan<ssh::HostKeyDecision>> ch = std::make_shared<core::ReplyChan<ssh::HostKeyDecision>>();
  ~HostKeyFixture() { c->Close(); }

  void ask(bool changed) {
    PendingHostKeyDialog d;
    d.Prompt.HostPort = "203.0.113.24:22";
    d.Prompt.KeyType = "ssh-ed25519";
    d.Prompt.Fingerprint = "SHA256:q8Xk2n0YJfPz7mB4Vd1LhRw9TgC3sUe6aKiN5oHbE0c";
    if (changed) {
      d.Prompt.Mismatch = true;
      d.Prompt.OldFingerprint = "SHA256:Zr4TfW1mQe8yL0pCkV7nXa2sBd9uJh5gIoN3tEwRc6M";
    }
    // The fixture keeps its own reference to the channel, so the answer can still be read once the
    // gate has dropped the question.
    d.ReplyCh = ch;
    connectState(*c).Gate->PendingHostKey = std::move(d);
  }
  bool open() const { return connectState(*c).Gate->PendingHostKey.has_value(); }
  // The returned function captures `this`, so it must not be called after the fixture is gone. The
  // null tab makes it draw as the main window, which fits a question that names no tab.
  HeadlessUI::DrawFn draw() {
    return [this](Frame& f) {
      beginModalLayer();
      renderConnectDialogs(*c, f, kPal, nullptr);
      endModalLayer();
    };
  }
};

// The open dialog's panel, bottom edge.
float panelBottom() {
  // With no popup open this gives 0, so the footer checks fail instead of crashing.
  ImGuiWindow* w = ImGui::GetTopMostPopupModal();
  return w ? w->Pos.y + w->Size.y : 0;
}

// How far below the panel's top the middle of the header's close button
// sits: half the header's height.
float closeButtonMiddle(const HeadlessUI& ui) {
  ImGuiWindow* w = ImGui::GetTopMostPopupModal();
  const auto* x = ui.registry.Find("phk-x");
  return w && x ? (x->Min.y + x->Max.y) / 2 - w->Pos.y : 0;
}

TEST(HostKeyDialog, UnknownKeyAnswersAndEndsWithItsFooter) {
  struct Case {
    const char* button;
    ssh::HostKeyDecision want;
  } cases[] = {{"phk-trust", ssh::kHostKeyAcceptAndSave},
               {"phk-once", ssh::kHostKeyAcceptOnce},
               {"phk-cancel", ssh::kHostKeyReject},
               {"phk-x", ssh::kHostKeyReject}};
  // Answering ends the question, so each button gets a fresh controller, channel and UI.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.button);
    HostKeyFixture fx;
    HeadlessUI ui(1360, 840);
    fx.ask(false);
    ui.Frames(3, fx.draw());
    // The button sits centred in its footer: (52 - 32) / 2 leaves the 10 px added to its bottom
    // edge below.
    const auto* trust = ui.registry.Find("phk-trust");
    ASSERT_NE(trust, nullptr);
    // The footer (52 high, 32 px buttons) is the panel's last row.
    EXPECT_NEAR(panelBottom(), trust->Max.y + 10, 2);
    // Half of 48 is 24; a 46 px header would give 23.
    EXPECT_FLOAT_EQ(closeButtonMiddle(ui), 24) << "a 48 px header, not the shared 46";
    EXPECT_TRUE(trust->Focused) << "trusting is the keyboard's default";
    EXPECT_EQ(ui.registry.Find("phk-ack"), nullptr);
    ASSERT_TRUE(ui.Click(k.button, fx.draw()));
    EXPECT_FALSE(fx.open());
    // An empty channel yields no value, so a missing answer fails here just as a wrong one does.
    EXPECT_EQ(fx.ch->TryReceive(), std::optional<ssh::HostKeyDecision>(k.want));
  }
}

TEST(HostKeyDialog, ChangedKeyNeedsTheAcknowledgement) {
  HostKeyFixture fx;
  HeadlessUI ui(420, 760);
  fx.ask(true);
  ui.Frames(3, fx.draw());
  EXPECT_EQ(ui.registry.Find("phk-once"), nullptr) << "no answer for this connection only";
  ASSERT_NE(ui.registry.Find("phk-upd"), nullptr);
  EXPECT_TRUE(ui.registry.Find("phk-upd")->Disabled);
  // For a changed key the default focus is on aborting, not on accepting as with an unknown key.
  EXPECT_TRUE(ui.registry.Find("phk-abort")->Focused);
  // The click itself succeeds on the disabled button; what matters is that the question stays
  // open.
  ASSERT_TRUE(ui.Click("phk-upd", fx.draw()));
  EXPECT_TRUE(fx.open()) << "not acknowledged yet";
  ASSERT_TRUE(ui.Click("phk-ack", fx.draw()));
  // The second click takes the tick back, which must disable the update button again.
  ASSERT_TRUE(ui.Click("phk-ack", fx.draw()));
  EXPECT_FALSE(connectState(*fx.c).Gate->PendingHostKey->RiskAck) << "ticked twice";
  EXPECT_TRUE(ui.registry.Find("phk-upd")->Disabled);
  ASSERT_TRUE(ui.Click("phk-ack", fx.draw()));
  EXPECT_FALSE(ui.registry.Find("phk-upd")->Disabled);
  // The panel fits the narrow window and ends with its footer.
  const auto* upd = ui.registry.Find("phk-upd");
  EXPECT_NEAR(panelBottom(), upd->Max.y + 10, 2);
  EXPECT_LE(panelBottom(), 760);
  ASSERT_TRUE(ui.Click("phk-upd", fx.draw()));
  EXPECT_FALSE(fx.open());
  EXPECT_EQ(fx.ch->TryReceive(), std::optional<ssh::HostKeyDecision>(ssh::kHostKeyAcceptAndSave));
}

TEST(HostKeyDialog, EscRejects) {
  HostKeyFixture fx;
  HeadlessUI ui(1360, 840);
  // The changed key is asked without any tick, so Esc has to work before the acknowledgement.
  fx.ask(true);
  ui.Frames(3, fx.draw());
  ui.Press(ImGuiKey_Escape, fx.draw());
  EXPECT_FALSE(fx.open());
  EXPECT_EQ(fx.ch->TryReceive(), std::optional<ssh::HostKeyDecision>(ssh::kHostKeyReject));
}

}  // namespace
}  // namespace workspace
