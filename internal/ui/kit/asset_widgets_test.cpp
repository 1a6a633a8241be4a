/*
 * Draws the shared widgets in a headless interface and checks what a user would meet: disabled
 * state, opacity, text, size and the effect of a click. Most tests keep their state in locals that
 * a draw lambda captures, run two frames so the element is registered under its key, then click by
 * key and look again. The lambda is handed to the click as well, because an immediate-mode widget
 * exists only while it is being drawn. The badge test needs one frame, since it reads returned
 * sizes.
 */
#include "internal/ui/kit/asset_widgets.h"

#include <gtest/gtest.h>

#include "internal/ui/theme/palette.h"
#include "tests/support/headless_ui.h"

namespace workspace {
namespace {

using testsupport::HeadlessUI;

const theme::Palette kPal = theme::WorkspacePalette(true, "glacier");

TEST(AssetWidgets, BusyAndUnavailableRules) {
  // The first five flags are inputs; `disabled`, `spinner` and `opacity` are the expected results.
  struct Case {
    const char* name;
    bool task, primary, danger, busy, unavailable;
    bool disabled, spinner;
    float opacity;
  };
  const float dim = 0.6f;  // ImGui's default dimming of disabled items
  // A busy asset button is dimmed twice, 0.58 * 0.6 = 0.348, while a busy task button stays at
  // 0.58. The row with both busy and unavailable expects 0.58 and a spinner, not 0.54, which pins
  // down that busy wins.
  const Case cases[] = {
      {"plain", false, false, false, false, false, false, false, 1},
      {"busy primary", false, true, false, true, false, true, true, kBusyOpacity * dim},
      {"busy danger", false, false, true, true, false, true, true, kBusyOpacity * dim},
      {"busy plain", false, false, false, true, false, true, false, kBusyOpacity * dim},
      {"task busy and unavailable", true, true, false, true, true, true, true, kBusyOpacity},
      {"task unavailable", true, true, false, false, true, true, false, kUnavailableOpacity},
      {"task busy plain", true, false, false, true, false, true, false, kBusyOpacity},
      {"task ready", true, false, true, false, false, false, false, 1},
  };
  for (const auto& k : cases) {
    // A new interface for each case keeps one button's state under "act" from reaching the next.
    HeadlessUI ui;
    int clicks = 0;
    auto draw = [&](Frame& f) {
      ButtonResult r =
          k.task ? taskAction(f, "act", "保存", k.primary, k.danger, k.busy, k.unavailable, kPal, ImVec2(100, 100))
                 : assetAction(f, "act", "保存", k.primary, k.danger, k.busy, kPal, ImVec2(100, 100));
      if (r.clicked) clicks++;
    };
    ui.Frames(2, draw);
    const auto* e = ui.registry.Find("act");
    ASSERT_NE(e, nullptr) << k.name;
    EXPECT_EQ(e->Disabled, k.disabled) << k.name;
    EXPECT_EQ(e->Spinner, k.spinner) << k.name;
    EXPECT_NEAR(e->Opacity, k.opacity, 1e-4) << k.name;
    // This must hold for disabled cases too, so it doesn't show that the button reacted; the count
    // below does.
    ASSERT_TRUE(ui.Click("act", draw));
    EXPECT_EQ(clicks, k.disabled ? 0 : 1) << k.name;
  }
}

TEST(AssetWidgets, SelectShowsTheChosenLabelOrThePlaceholder) {
  HeadlessUI ui;
  std::string value = "grp_gone";  // a group that was deleted
  const std::vector<assetChoice> choices = {{"", "未分组"}, {"grp_a", "生产"}, {"grp_b", "测试"}};
  auto draw = [&](Frame& f) {
    renderAssetSelect(f, "sel", "分组", "选择分组", &value, false, kPal, choices, ImVec2(50, 50), 300);
  };
  ui.Frames(2, draw);
  EXPECT_EQ(ui.registry.Find("sel")->Text, "选择分组");
  EXPECT_EQ(value, "grp_gone");  // unchanged until the user chooses
  ASSERT_TRUE(ui.Click("sel", draw));
  ui.Frames(2, draw);
  // Item keys end in the zero-based position in `choices`, so 2 is "grp_b" and the entry with the
  // empty id is 0.
  ASSERT_NE(ui.registry.Find("sel-item-2"), nullptr) << "the popup lists every choice";
  ASSERT_TRUE(ui.Click("sel-item-2", draw));
  EXPECT_EQ(value, "grp_b");
  ui.Frames(2, draw);
  EXPECT_EQ(ui.registry.Find("sel")->Text, "测试");
  EXPECT_EQ(ui.registry.Find("sel-item-0"), nullptr) << "the popup closed after the choice";
}

TEST(AssetWidgets, SelectWithoutChoicesIsDisabledAndNeverOpens) {
  HeadlessUI ui;
  std::string value;
  auto draw = [&](Frame& f) {
    // `disabled` is passed as false, so the empty list alone has to disable the select.
    renderAssetSelect(f, "sel", "分组", "暂无分组", &value, false, kPal, {}, ImVec2(50, 50), 300);
  };
  ui.Frames(2, draw);
  EXPECT_TRUE(ui.registry.Find("sel")->Disabled);
  EXPECT_EQ(ui.registry.Find("sel")->Text, "暂无分组");
  ASSERT_TRUE(ui.Click("sel", draw));
  ui.Frames(2, draw);
  EXPECT_EQ(ui.registry.Find("sel-item-0"), nullptr) << "a disabled select opened its popup";
}

TEST(AssetWidgets, BusyHeaderIgnoresItsCloseButton) {
  // The idle run proves that the click reaches the button, so the zero count in the busy run means
  // something.
  for (bool busy : {true, false}) {
    HeadlessUI ui;
    int closed = 0;
    auto draw = [&](Frame& f) {
      renderAssetDialogHeader(
          f, "hdr-x", "新建密钥", busy, [&] { closed++; }, kPal, ImVec2(0, 0), 480);
    };
    ui.Frames(2, draw);
    ASSERT_TRUE(ui.Click("hdr-x", draw));
    EXPECT_EQ(closed, busy ? 0 : 1) << busy;
  }
}

TEST(AssetWidgets, BadgeIsCutAt144) {
  HeadlessUI ui;
  ImVec2 shortSize, longSize;
  ui.Frame([&](Frame& f) {
    shortSize = renderTaskBadge(f, "L", kPal.AccentSoft, kPal.Accent, ImVec2(10, 10));
    longSize = renderTaskBadge(f, std::string(80, 'x'), kPal.AccentSoft, kPal.Accent, ImVec2(10, 40));
  });
  // The strict comparison shows that 144 is a cap, not a fixed width.
  EXPECT_LT(shortSize.x, 144);
  EXPECT_FLOAT_EQ(longSize.x, 144);
}

TEST(AssetWidgets, SmallLayoutRaisesButtonsButNotTheSelect) {
  for (float width : {1200.0f, 600.0f}) {
    HeadlessUI ui(width, 700);
    std::string value;
    float footer = 0, row = 0;
    auto draw = [&](Frame& f) {
      assetAction(f, "act", "保存", true, false, false, kPal, ImVec2(10, 10));
      renderAssetSelect(f, "sel", "分组", "无", &value, false, kPal, {{"a", "A"}}, ImVec2(10, 80), 200);
      footer = taskFooterHeight(f);
      row = renderPrefSwitchCompact(
          f, "sw", "自动锁定", true, [] {}, kPal, ImVec2(10, 200), 300);
    };
    ui.Frames(2, draw);
    const auto* a = ui.registry.Find("act");
    const auto* s = ui.registry.Find("sel");
    // Expectations follow the same threshold as the layout. In the small one the button grows from
    // 30 to 44 and the footer by the same 14, from 46 to 60, while the select stays at 36.
    const bool small = width <= kSmallWidth;
    EXPECT_FLOAT_EQ(a->Max.y - a->Min.y, small ? 44 : 30) << width;
    EXPECT_FLOAT_EQ(footer, small ? 60 : 46) << width;
    EXPECT_FLOAT_EQ(row, small ? 44 : 38) << width;
    EXPECT_FLOAT_EQ(s->Max.y - s->Min.y, 36) << width;
  }
}

TEST(AssetWidgets, SwitchRowLeavesTheValueToItsCallback) {
  HeadlessUI ui;
  bool on = false;
  auto draw = [&](Frame& f) {
    renderPrefSwitchCompact(
        f, "sw", "自动锁定", on, [&] { on = !on; }, kPal, ImVec2(10, 10), 300);
  };
  ui.Frames(2, draw);
  EXPECT_EQ(ui.registry.Find("sw")->Text, "off");
  ASSERT_TRUE(ui.Click("sw", draw));
  EXPECT_TRUE(on);
  // The row receives `on` by value, so the flipped state shows only once it is drawn again.
  ui.Frame(draw);
  EXPECT_EQ(ui.registry.Find("sw")->Text, "on");
}

}  // namespace
}  // namespace workspace
