/*
 * Checks the font stacks and registry, the timing and easing of the motion presets, and that the
 * built-in icons can be drawn. Registry cases use an instance of their own, so the shared one
 * stays untouched; the paths are only compared, not opened.
 */
#include "internal/ui/theme/fonts.h"

#include <gtest/gtest.h>

#include "internal/ui/theme/icons.h"
#include "internal/ui/theme/motion.h"
#include "internal/ui/theme/palette.h"

namespace theme {
namespace {

TEST(Fonts, StacksOfEachChoice) {
  for (const char* c : {"", "harmony", "custom-sans", "custom-serif"}) {
    EXPECT_EQ(Family(c), kDefaultUIStack) << c;
    EXPECT_EQ(CodeFamily(c), kDefaultCodeStack) << c;
  }
  EXPECT_EQ(Family("code"), kCodeUIStack);
  EXPECT_EQ(Family("system"), kSystemUIStack);
  EXPECT_EQ(CodeFamily("system"), kSystemUIStack);
  EXPECT_EQ(CodeFamily("code"), kCodeUIStack);

  UIContext ctx;
  ctx.theme.FontFamily = std::string(kDefaultUIStack);
  EXPECT_EQ(ContextMono(ctx), kDefaultCodeStack);
  // A family in front makes the string differ from the default UI stack, so it is returned
  // unchanged.
  ctx.theme.FontFamily = "Velmora Custom Sans, " + std::string(kDefaultUIStack);
  EXPECT_EQ(ContextMono(ctx), ctx.theme.FontFamily);
}

TEST(Fonts, RegistryResolvesFirstRegisteredFamily) {
  FontRegistry r;
  r.Register("JetBrains Mono", "/fonts/jb.ttf");
  r.Register("HarmonyOS Sans SC", "/fonts/cjk.ttc");
  // "HarmonyOS Sans" is not registered yet, so the second family of the stack supplies the file.
  EXPECT_EQ(r.Resolve(kDefaultUIStack), "/fonts/cjk.ttc");
  EXPECT_EQ(r.Resolve(kCodeUIStack), "/fonts/jb.ttf");
  EXPECT_EQ(r.Resolve("Nope, Also Nope"), "");
  // Every family of the stack, each file once, in stack order.
  r.Register("HarmonyOS Sans", "/fonts/cjk.ttc");
  EXPECT_EQ(r.ResolveAll(kCodeUIStack), (std::vector<std::string>{"/fonts/jb.ttf", "/fonts/cjk.ttc"}));
  EXPECT_TRUE(r.ResolveAll("Nope").empty());
  EXPECT_EQ(SplitStack(" a ,b,, c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Motion, PresetTimings) {
  EXPECT_EQ(TransListItem(0).EffectiveDelayMs(), 0);
  // Each item waits 12 ms longer than the one before, up to the eighth: 3 * 12 = 36 and 8 * 12 =
  // 96, which item 50 gets too.
  EXPECT_EQ(TransListItem(3).EffectiveDelayMs(), 36);
  EXPECT_EQ(TransListItem(8).EffectiveDelayMs(), 96);
  EXPECT_EQ(TransListItem(50).EffectiveDelayMs(), 96);
  EXPECT_EQ(TransListItem(1).EffectiveExitMs(), 125);
  EXPECT_EQ(TransPage(0).Enter->X, 0);
  EXPECT_EQ(TransPage(0).Enter->Y, 4);
  // Only the sign of the direction counts: -0.5 shifts by the full -10, and 2 by no more than 10.
  EXPECT_EQ(TransPage(-0.5f).Enter->X, -10);
  EXPECT_EQ(TransPage(2).Enter->X, 10);
  EXPECT_EQ(TransModalPanel().EffectiveDurationMs(), 190);
  EXPECT_EQ(TransModalPanel().EffectiveExitMs(), 135);
  EXPECT_EQ(TransSurface().EffectiveExitMs(), 240);
  EXPECT_TRUE(TransPopover().Enter->Flip);
  EXPECT_FLOAT_EQ(TransPopover().Enter->Scale, 0.95f);
  // Fresh records on each call.
  EXPECT_NE(TransMicro().Anim.get(), TransMicro().Anim.get());
}

TEST(Motion, EasingCurves) {
  // The curves are cubic: 0.5³ = 0.125 going in and 1 - 0.5³ = 0.875 going out. The combined curve
  // gives 4 * 0.25³ = 0.0625 at a quarter.
  EXPECT_FLOAT_EQ(Ease(Easing::EaseIn, 0.5f), 0.125f);
  EXPECT_FLOAT_EQ(Ease(Easing::EaseOut, 0.5f), 0.875f);
  EXPECT_FLOAT_EQ(Ease(Easing::EaseInOut, 0.25f), 0.0625f);
  EXPECT_FLOAT_EQ(Ease(Easing::EaseInOut, 0.75f), 0.9375f);
  for (auto e : {Easing::EaseIn, Easing::EaseOut, Easing::EaseInOut}) {
    EXPECT_FLOAT_EQ(Ease(e, 0), 0);
    EXPECT_FLOAT_EQ(Ease(e, 1), 1);
    // Progress past the end is held at 1, so a late frame does not overshoot.
    EXPECT_FLOAT_EQ(Ease(e, 3), 1);
  }
}

TEST(Icons, AllParseAndRasterise) {
  ASSERT_EQ(AllIcons().size(), 55u);
  ParseIconsOrAbort();
  for (const Icon* icon : AllIcons()) {
    EXPECT_EQ(icon->Document.rfind(
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" viewBox=\"0 0 24 24\"", 0),
              0u);
    EXPECT_TRUE(icon->Document.ends_with("</svg>"));
    auto px = RasterizeIcon(*icon, 32);
    ASSERT_TRUE(px) << icon->Name << ": " << px.error().Message();
    int opaque = 0;
    // Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4. An icon that
    // parses but paints almost nothing fails here.
    for (std::size_t i = 3; i < px->size(); i += 4) opaque += (*px)[i] > 128;
    EXPECT_GT(opaque, 8) << icon->Name << " draws nothing";
  }
  EXPECT_FALSE(RasterizeSVG("<svg", 16, 16));
}

}  // namespace
}  // namespace theme
