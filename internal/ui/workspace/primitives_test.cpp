/*
 * Checks layout helpers, toast styles, smoke-size parsing and command-line options against fixed
 * expected values. Each test builds its inputs locally and calls plain functions, so the tests
 * share no state and can run in any order. Many cases come in pairs on either side of a threshold,
 * so moving a limit by one unit fails a test.
 */
#include "internal/ui/workspace/primitives.h"

#include <gtest/gtest.h>

#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/smoke.h"
#include "internal/ui/workspace/startup.h"

namespace workspace {
namespace {

// Gives a frame that has already begun at the wanted size. A default-constructed Frame, used
// below, covers the case where no frame has begun.
Frame frameOf(float w, float h) {
  Frame f;
  f.Begin(w, h, 0);
  return f;
}

TEST(Kit, WidthTestsAndControlSize) {
  // The two limits differ in kind: 600 itself still counts as compact, while 820 itself no longer
  // counts as narrow.
  EXPECT_TRUE(compactWorkspace(frameOf(600, 800)));
  EXPECT_FALSE(compactWorkspace(frameOf(601, 800)));
  EXPECT_FALSE(narrowWorkspace(frameOf(820, 800)));
  EXPECT_TRUE(narrowWorkspace(frameOf(819, 800)));
  Frame none;  // outside a frame: small and narrow
  EXPECT_TRUE(compactWorkspace(none));
  EXPECT_TRUE(narrowWorkspace(none));
  // On compact widths 44 is a minimum: 25 is raised to 44 but 60 is kept. At width 900 the
  // requested 25 passes through.
  EXPECT_EQ(controlSize(none, 25), 44);
  EXPECT_EQ(controlSize(frameOf(500, 800), 25), 44);
  EXPECT_EQ(controlSize(frameOf(500, 800), 60), 60);
  EXPECT_EQ(controlSize(frameOf(900, 800), 25), 25);
}

TEST(Kit, TitleBarBands) {
  TitleBarMeasures band{32, 0, 138, 32};
  EXPECT_TRUE(rightCaptionBand(band));
  // A band's height replaces the wanted height in both directions: 52 shrinks to 32 and 18 grows
  // to 32. With the last field at 0 there is no band, and the wanted height stands.
  EXPECT_EQ(workspaceTopBarHeight(band, 52), 32);
  EXPECT_EQ(workspaceTopBarHeight(band, 18), 32);
  TitleBarMeasures noBand{32, 0, 138, 0};
  EXPECT_FALSE(rightCaptionBand(noBand));
  EXPECT_EQ(workspaceTopBarHeight(noBand, 52), 52);
  EXPECT_EQ(workspaceTopBarHeight(TitleBarMeasures{}, 42), 42);
}

TEST(Kit, ModalAndDialogGeometry) {
  // 540 does not fit a 400 by 500 frame, so the result is the frame less 12 each way. In the
  // larger frame the wanted width fits and the height stops at 740.
  auto g = modalGeometry(frameOf(400, 500), 540);
  EXPECT_EQ(g.width, 388);
  EXPECT_EQ(g.maxHeight, 488);
  g = modalGeometry(frameOf(1200, 900), 540);
  EXPECT_EQ(g.width, 540);
  EXPECT_EQ(g.maxHeight, 740);
  // 300 leaves 218 after a deduction of 82. The same deduction from 80 would go below zero, so the
  // result is held at 32.
  EXPECT_EQ(dialogBodyMaxHeight(frameOf(800, 300), 56), 218);
  EXPECT_EQ(dialogBodyMaxHeight(frameOf(800, 80), 56), 32);
}

TEST(Kit, SwitchKnobAndCloseIcon) {
  // The knob side is 21 - 2*2 = 17 and the travel is 38 - 2*2 - 17 = 17.
  SwitchKnob k = switchKnob(0, 0, 38, 21, 2, 0, 0);
  EXPECT_FLOAT_EQ(k.w, 17);
  EXPECT_FLOAT_EQ(k.h, 17);
  EXPECT_FLOAT_EQ(k.travel, 17);
  // The knob widens to 19.72 and the travel shrinks to 14.28. Their sum stays 34, so the right
  // edge still stops 2 short of the track's end.
  k = switchKnob(0, 0, 38, 21, 2, 1, 1);
  EXPECT_NEAR(k.w, 19.72f, 1e-4);
  EXPECT_NEAR(k.travel, 14.28f, 1e-4);
  EXPECT_NEAR(k.x, 2 + 14.28f, 1e-4);
  // The size is 0.57 of the button, held between 13 and 16: 28 gives 15.96, 22 would give 12.54
  // and 40 would give 22.8.
  EXPECT_FLOAT_EQ(closeButtonIconSize(22), 13);
  EXPECT_NEAR(closeButtonIconSize(28), 15.96f, 1e-4);
  EXPECT_FLOAT_EQ(closeButtonIconSize(40), 16);
}

TEST(Kit, PullToRefreshThresholds) {
  EXPECT_FALSE(pullReleaseRefreshes(28, false));
  EXPECT_TRUE(pullReleaseRefreshes(29, false));
  EXPECT_FALSE(pullReleaseRefreshes(29, true));
  // The angle grows by 3.5 per unit of pull, so 51.4 gives 179.9, and 80 would give 280 but stops
  // at 180.
  EXPECT_FLOAT_EQ(pullIndicatorAngle(10), 35);
  EXPECT_FLOAT_EQ(pullIndicatorAngle(51.4f), 179.9f);
  EXPECT_FLOAT_EQ(pullIndicatorAngle(80), 180);
}

TEST(Kit, ToastStyles) {
  theme::Palette p = theme::WorkspacePalette(true, "jade");
  EXPECT_EQ(toastStyle("error", p).border, p.Vermilion);
  EXPECT_EQ(toastStyle("error", p).icon, &theme::IconWarning);
  EXPECT_EQ(toastStyle("success", p).border, p.Live);
  EXPECT_EQ(toastStyle("loading", p).icon, nullptr);
  EXPECT_EQ(toastStyle("loading", p).mark, p.Live);
  // Unknown and empty kinds fall back to the same look as "info".
  for (const char* k : {"info", "weird", ""}) {
    EXPECT_EQ(toastStyle(k, p).icon, &theme::IconZap) << k;
    EXPECT_EQ(toastStyle(k, p).border, p.BorderStrong) << k;
  }
}

TEST(Smoke, SizeParsing) {
  struct Case {
    const char* text;
    bool ok;
    int w, h;
  } cases[] = {
      {"420x760", true, 420, 760},  {" 1360X840 ", true, 1360, 840}, {"390x520", true, 390, 520},
      {"4096x4096", true, 4096, 4096}, {"389x600", false, 0, 0},    {"4097x600", false, 0, 0},
      {"600x519", false, 0, 0},     {"1360", false, 0, 0},         {"1360x", false, 0, 0},
      {"x840", false, 0, 0},        {"-420x760", false, 0, 0},     {"42ax760", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parseSmokeSize(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    // The values are read only from a parse that succeeded, so a wrong outcome is reported above
    // without touching an absent result.
    if (r && c.ok) {
      EXPECT_EQ(r->first, c.w);
      EXPECT_EQ(r->second, c.h);
    }
    if (!r) {
      EXPECT_EQ(r.error().Message(), "invalid --smoke-size \"" + std::string(c.text) +
                                         "\"; use WIDTHxHEIGHT, for example 420x760");
    }
  }
}

TEST(Smoke, SceneListAndOptions) {
  EXPECT_EQ(SmokeScenes().size(), 24u);
  EXPECT_EQ(SmokeScenes().front(), "default");
  EXPECT_EQ(SmokeScenes().back(), "ai-inline");
  EXPECT_TRUE(SmokeSceneNeedsDisposableProfile("hosts"));
  EXPECT_FALSE(SmokeSceneNeedsDisposableProfile("keys"));

  DesktopOptions o;
  // One or two dashes work alike, and a value may follow "=" or be the next argument.
  EXPECT_EQ(ParseDesktopOptions({"--data-dir=/x", "-local-shell", "--smoke-shot", "/o.png", "-smoke-size=420x760"}, &o), 0);
  EXPECT_EQ(o.DataDir, "/x");
  EXPECT_TRUE(o.LocalShell);
  EXPECT_EQ(o.SmokeShot, "/o.png");
  EXPECT_EQ(o.SmokeSize, "420x760");
  EXPECT_EQ(o.SmokeScene, "default");
  // One object serves all the failing calls because only the return codes are compared: 2 for a
  // usage error, -1 for help.
  DesktopOptions bad;
  EXPECT_EQ(ParseDesktopOptions({"--nope"}, &bad), 2);
  EXPECT_EQ(ParseDesktopOptions({"--data-dir"}, &bad), 2);
  EXPECT_EQ(ParseDesktopOptions({"--local-shell=maybe"}, &bad), 2);
  EXPECT_EQ(ParseDesktopOptions({"--help"}, &bad), -1);
  EXPECT_NE(DesktopUsage().find("Scene for --smoke-shot (default | terminal | connecting |"), std::string::npos);

  EXPECT_TRUE(ArgsAskLocalShell({"--local-shell"}));
  EXPECT_TRUE(ArgsAskLocalShell({"x", "-local-shell"}));
  EXPECT_TRUE(ArgsAskLocalShell({"--local-shell=true"}));
  EXPECT_FALSE(ArgsAskLocalShell({"--local-shell=false", "local-shell"}));
  EXPECT_EQ(resolveDataDir("/explicit"), "/explicit");
}

}  // namespace
}  // namespace workspace
