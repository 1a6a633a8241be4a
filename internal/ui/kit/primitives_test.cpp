#include "internal/ui/kit/primitives.h"

#include <gtest/gtest.h>

#include <bitset>
#include <vector>

#include "internal/ui/kit/asset_widgets.h"
#include "internal/ui/kit/toast.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

Frame frameOf(float w, float h) {
  Frame f;
  f.Begin(w, h, 0);
  return f;
}

TEST(Kit, WidthTestsAndControlSize) {
  EXPECT_TRUE(compactWorkspace(frameOf(600, 800)));
  EXPECT_FALSE(compactWorkspace(frameOf(601, 800)));
  EXPECT_FALSE(narrowWorkspace(frameOf(820, 800)));
  EXPECT_TRUE(narrowWorkspace(frameOf(819, 800)));
  Frame none;  // outside a frame: small and narrow
  EXPECT_TRUE(compactWorkspace(none));
  EXPECT_TRUE(narrowWorkspace(none));
  EXPECT_EQ(controlSize(none, 25), 44);
  EXPECT_EQ(controlSize(frameOf(500, 800), 25), 44);
  EXPECT_EQ(controlSize(frameOf(500, 800), 60), 60);
  EXPECT_EQ(controlSize(frameOf(900, 800), 25), 25);
}

TEST(Kit, TitleBarBands) {
  TitleBarMeasures band{32, 0, 138, 32};
  EXPECT_TRUE(rightCaptionBand(band));
  EXPECT_EQ(workspaceTopBarHeight(band, 52), 32);
  EXPECT_EQ(workspaceTopBarHeight(band, 18), 32);
  TitleBarMeasures noBand{32, 0, 138, 0};
  EXPECT_FALSE(rightCaptionBand(noBand));
  EXPECT_EQ(workspaceTopBarHeight(noBand, 52), 52);
  EXPECT_EQ(workspaceTopBarHeight(TitleBarMeasures{}, 42), 42);
}

TEST(Kit, ModalAndDialogGeometry) {
  auto g = modalGeometry(frameOf(400, 500), 540);
  EXPECT_EQ(g.width, 388);
  EXPECT_EQ(g.maxHeight, 488);
  g = modalGeometry(frameOf(1200, 900), 540);
  EXPECT_EQ(g.width, 540);
  EXPECT_EQ(g.maxHeight, 740);
  EXPECT_EQ(dialogBodyMaxHeight(frameOf(800, 300), 56), 218);
  EXPECT_EQ(dialogBodyMaxHeight(frameOf(800, 80), 56), 32);
}

TEST(Kit, SwitchKnobAndCloseIcon) {
  SwitchKnob k = switchKnob(0, 0, 38, 21, 2, 0, 0);
  EXPECT_FLOAT_EQ(k.w, 17);
  EXPECT_FLOAT_EQ(k.h, 17);
  EXPECT_FLOAT_EQ(k.travel, 17);
  k = switchKnob(0, 0, 38, 21, 2, 1, 1);
  EXPECT_NEAR(k.w, 19.72f, 1e-4);
  EXPECT_NEAR(k.travel, 14.28f, 1e-4);
  EXPECT_NEAR(k.x, 2 + 14.28f, 1e-4);
  EXPECT_FLOAT_EQ(closeButtonIconSize(22), 13);
  EXPECT_NEAR(closeButtonIconSize(28), 15.96f, 1e-4);
  EXPECT_FLOAT_EQ(closeButtonIconSize(40), 16);
}

TEST(Kit, PullToRefreshThresholds) {
  EXPECT_FALSE(pullReleaseRefreshes(28, false));
  EXPECT_TRUE(pullReleaseRefreshes(29, false));
  EXPECT_FALSE(pullReleaseRefreshes(29, true));
  EXPECT_FLOAT_EQ(pullIndicatorAngle(10), 35);
  EXPECT_FLOAT_EQ(pullIndicatorAngle(51.4f), 179.9f);
  EXPECT_FLOAT_EQ(pullIndicatorAngle(80), 180);
}

TEST(Kit, ToastStyles) {
  theme::Palette p = theme::WorkspacePalette(true, "jade");
  EXPECT_EQ(toastStyle(ToastKind::Error, p).border, p.Vermilion);
  EXPECT_EQ(toastStyle(ToastKind::Error, p).icon, &theme::IconWarning);
  EXPECT_EQ(toastStyle(ToastKind::Success, p).border, p.Live);
  EXPECT_EQ(toastStyle(ToastKind::Loading, p).icon, nullptr);
  EXPECT_EQ(toastStyle(ToastKind::Loading, p).mark, p.Live);
  EXPECT_EQ(toastStyle(ToastKind::Info, p).icon, &theme::IconZap);
  EXPECT_EQ(toastStyle(ToastKind::Info, p).border, p.BorderStrong);
}

// The largest alpha of the colours the last frame drew inside [a, b] (all
// draw lists), 0 when it drew nothing there.
int inkAlpha(ImVec2 a, ImVec2 b) {
  int most = 0;
  const ImDrawData* dd = ImGui::GetDrawData();
  for (int l = 0; dd != nullptr && l < dd->CmdListsCount; l++) {
    for (const ImDrawVert& v : dd->CmdLists[l]->VtxBuffer) {
      if (v.pos.x > a.x && v.pos.x < b.x && v.pos.y > a.y && v.pos.y < b.y)
        most = std::max(most, int((v.col >> IM_COL32_A_SHIFT) & 0xFF));
    }
  }
  return most;
}

// A switch that cannot be used is dimmed like every other control: given an
// opacity, or inside the toolkit's disabled block; a live one is drawn whole.
TEST(Kit, DisabledSwitchesAreDimmed) {
  testsupport::HeadlessUI ui;
  for (bool dark : {true, false}) {
    const theme::Palette p = theme::WorkspacePalette(dark, "jade");
    ui.Frame([&](Frame& f) {
      renderToggleSwitch(f, "live", ImVec2(20, 20), true, false, false, p);
      renderToggleSwitch(f, "off", ImVec2(20, 60), true, false, false, p, kControlDisabledOpacity);
      ImGui::BeginDisabled();
      renderToggleSwitch(f, "block", ImVec2(20, 100), false, false, false, p);
      ImGui::EndDisabled();
    });
    EXPECT_EQ(inkAlpha(ImVec2(20, 20), ImVec2(58, 41)), 255);
    EXPECT_LE(inkAlpha(ImVec2(20, 60), ImVec2(58, 81)), int(255 * kControlDisabledOpacity) + 1);
    EXPECT_LE(inkAlpha(ImVec2(20, 100), ImVec2(58, 121)), int(255 * ImGui::GetStyle().DisabledAlpha) + 1);
  }
}

// A toast never lies over a page's primary button: the stack starts below it.
TEST(Kit, ToastsKeepClearOfThePrimaryButton) {
  testsupport::HeadlessUI ui(1000, 600);
  const theme::Palette p = theme::WorkspacePalette(false, "jade");
  std::vector<ToastNotice> toasts = {{"t1", ToastKind::Success, "已保存"}, {"t2", ToastKind::Info, "已复制监听地址"}};
  const ImVec2 a(880, 40), b(980, 72);
  for (int i = 0; i < 20; i++) {
    ui.Frame([&](Frame& f) {
      f.KeepClearOfToasts(a, b);
      renderToastOverlay(f, toasts, nullptr, p);
    });
  }
  EXPECT_EQ(inkAlpha(a, b), 0);
  // Something was drawn: below the button.
  EXPECT_GT(inkAlpha(ImVec2(600, b.y), ImVec2(1000, 200)), 0);
}

// The keyboard's takers run once the frame's overlays are declared: free
// only in a frame in which no dialog, popover or popup held the keyboard,
// whatever was drawn before or after the taker was offered.
TEST(Kit, KeyboardIsFreeOnlyWithoutADialogOrPopup) {
  testsupport::HeadlessUI ui;
  const theme::Palette p = theme::WorkspacePalette(true, "glacier");
  std::vector<bool> got;
  bool dialog = false, popover = false, popup = false;
  auto draw = [&](Frame& f) {
    f.OfferKeyboard([&](bool free) { got.push_back(free); });
    beginModalLayer();
    renderModalShell(f, &dialog, 300, p, [](float) {}, "test-dialog");
    endModalLayer();
    renderHelpPopoverBtn(f, "help", ImVec2(10, 10), &popover, "帮助", {"一行"}, p);
    if (popup) ImGui::OpenPopup("menu");
    if (ImGui::BeginPopup("menu")) {
      ImGui::TextUnformatted("item");
      ImGui::EndPopup();
    }
  };
  ui.Frame(draw);
  dialog = true;
  ui.Frame(draw);
  ui.Frame(draw);
  dialog = false;
  ui.Frame(draw);
  popover = true;
  ui.Frame(draw);
  popover = false;
  popup = true;
  ui.Frame(draw);
  popup = false;
  ui.Frame(draw);  // the popup stays open until it is closed
  EXPECT_EQ(got, (std::vector<bool>{true, false, false, true, false, false, false}));
}

// A held shortcut key repeats when the keyboard repeats it, not when frames
// take longer than the toolkit's repeat delay (a busy machine): one press of
// Ctrl+K held over slow frames opens the palette once.
TEST(Kit, ShortcutsRepeatWithTheKeyboardNotWithSlowFrames) {
  testsupport::HeadlessUI ui;
  constexpr int kK = 14;  // SDL_SCANCODE_K
  ImGuiIO& io = ImGui::GetIO();
  std::vector<int> presses;  // frames where ctrlKey(K, repeat) held
  std::vector<int> single;   // frames where ctrlKey(K, no repeat) held
  int frame = 0;
  auto draw = [&](Frame&) {
    if (ctrlKey(kK, true)) presses.push_back(frame);
    if (ctrlKey(kK, false)) single.push_back(frame);
    frame++;
  };
  io.KeyCtrl = true;
  io.KeysDown[kK] = true;
  ui.Frames(40, draw);  // held for 0.67 s of frames: past the toolkit's delay
  std::bitset<kScancodes> repeated;
  repeated.set(kK);
  setKeysRepeatedThisFrame(repeated);
  ui.Frame(draw);
  setKeysRepeatedThisFrame({});
  ui.Frame(draw);
  io.KeysDown[kK] = false;
  io.KeyCtrl = false;
  ui.Frame(draw);
  EXPECT_EQ(presses, (std::vector<int>{0, 40}));
  EXPECT_EQ(single, (std::vector<int>{0}));
}

}  // namespace
}  // namespace workspace
