#include "internal/ui/theme/palette.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include "internal/ui/theme/fonts.h"
#include "internal/ui/theme/wallpaper.h"

namespace theme {
namespace {

TEST(Palette, UnknownSchemesGiveTheBaseWithDerivedAccentTokens) {
  for (const char* scheme : {"jade", "", "Iris", "ruby"}) {
    Palette d = WorkspacePalette(true, scheme);
    Palette base = DarkPalette();
    EXPECT_EQ(d, base) << scheme;
    EXPECT_EQ(d.Accent, RGB(0x2DD4BF));
    EXPECT_EQ(d.TrayActive, RGBA(0x2DD4BF, 26));
    EXPECT_EQ(d.RowSelect, RGBA(0x2DD4BF, 36));
    EXPECT_EQ(d.AccentSoft, RGBA(0x2DD4BF, 36));
    Palette l = WorkspacePalette(false, scheme);
    EXPECT_EQ(l.Accent, RGB(0x0D655D));
    EXPECT_EQ(l.TrayActive, RGBA(0x0D655D, 26));
    EXPECT_EQ(l.Chassis, RGB(0xE4E2DC));
    EXPECT_FALSE(l.Dark);
  }
}

TEST(Palette, SchemesReplaceOnlyTheirFiveTokens) {
  struct Case {
    const char* scheme;
    bool dark;
    std::uint32_t chassis, island, subSheet, dock, accent;
  } cases[] = {
      {"iris", true, 0x15121B, 0x1D1925, 0x191521, 0x292336, 0xC9AAFF},
      {"iris", false, 0xE6DFEE, 0xFBF8FF, 0xF0EBF8, 0xFFFFFF, 0x7045A7},
      {"glacier", true, 0x10141B, 0x171D27, 0x141923, 0x202A39, 0x8DC0FF},
      {"glacier", false, 0xDCE5EF, 0xF6FAFF, 0xEAF1F9, 0xFFFFFF, 0x285B9C},
      {"amber", true, 0x181411, 0x211C18, 0x1B1713, 0x2E251D, 0xF2BD76},
      {"amber", false, 0xEAE0D1, 0xFFFBF5, 0xF5EEE3, 0xFFFFFF, 0x8C4D15},
  };
  for (const auto& c : cases) {
    Palette p = WorkspacePalette(c.dark, c.scheme);
    Palette expect = c.dark ? DarkPalette() : LightPalette();
    expect.Chassis = RGB(c.chassis);
    expect.Island = RGB(c.island);
    expect.SubSheet = RGB(c.subSheet);
    expect.Dock = RGB(c.dock);
    expect.Accent = RGB(c.accent);
    expect = expect.WithAccentStates();
    EXPECT_EQ(p, expect) << c.scheme << c.dark;
    EXPECT_EQ(p.Live, c.dark ? RGB(0x2DD4BF) : RGB(0x0D655D));
    // Every scheme's own accent already reaches the contrast target.
    EXPECT_EQ(p.WithCustomAccent(p.Accent), p) << c.scheme;
    // Accent text: black on dark schemes, white on light ones.
    UIContext ctx;
    ApplyPaletteWithFontFamily(ctx, "", p);
    EXPECT_EQ(ctx.theme.AccentText, c.dark ? RGB(0x000000) : RGB(0xFFFFFF)) << c.scheme;
  }
}

TEST(Palette, CustomAccentContrastCorrection) {
  Palette dark = WorkspacePalette(true, "jade");
  Palette light = WorkspacePalette(false, "jade");
  EXPECT_EQ(dark.WithCustomAccent(Color{}), dark);
  EXPECT_EQ(dark.WithCustomAccent(Color{10, 20, 30, 0}), dark);

  Palette d = dark.WithCustomAccent(RGB(0x000000));
  // Black is lightened to 4.5:1 on the darkest surface (136, 136, 136), then
  // a little further for its text on its own selected fill.
  EXPECT_EQ(d.Accent, (Color{143, 143, 143, 255}));
  EXPECT_EQ(d.AccentSoft, (Color{136, 136, 136, 36}));
  EXPECT_EQ(d.TrayActive, (Color{136, 136, 136, 26}));
  // White is darkened to 4.5:1 on the lightest surface (100, 100, 100), then
  // a little further for its text on its own selected fill over the sub-sheet.
  const Palette white = light.WithCustomAccent(RGB(0xFFFFFF));
  EXPECT_EQ(white.Accent, (Color{97, 97, 97, 255}));
  EXPECT_EQ(white.AccentSoft, (Color{100, 100, 100, 36}));
  EXPECT_EQ(light.WithCustomAccent(RGB(0x1E3A8A)).Accent, RGB(0x1E3A8A));
  // A translucent accent becomes opaque.
  EXPECT_EQ(light.WithCustomAccent(RGBA(0x1E3A8A, 40)).Accent, RGB(0x1E3A8A));
}

// Every selected state the views draw (an active tab or tray row, a selected
// list row or pill, the chosen item of a select menu) reads at 4.5:1 in every
// scheme, dark and light, with a custom accent, and over a wallpaper after
// its scrim: the worked-out colours, not a look at a screenshot.
TEST(Palette, SelectedStatesReadAtFourAndAHalf) {
  std::vector<std::pair<std::string, Palette>> palettes;
  for (const char* scheme : {"jade", "iris", "glacier", "amber"}) {
    for (bool dark : {true, false}) {
      const Palette p = WorkspacePalette(dark, scheme);
      const std::string name = std::string(scheme) + (dark ? " dark" : " light");
      palettes.emplace_back(name, p);
      for (std::uint32_t custom : {0xFFFF00u, 0x0000FFu, 0x777777u, 0xE54D2Eu})
        palettes.emplace_back(name + " accent " + std::to_string(custom), p.WithCustomAccent(RGB(custom)));
    }
  }
  auto over = [](Color below, Color above, float alpha) {
    Color c = Mix(below, above, alpha);
    c.A = 255;
    return c;
  };
  for (const auto& [name, p] : palettes) {
    for (const auto& r : SelectedReadings(p))
      EXPECT_GE(ContrastRatio(r.text, ReadingBackground(r, p.Chassis)), 4.5) << name << ": " << r.what;
    // Over solid pictures of every kind, through the scrim the window lays.
    for (float chassisOpacity : {0.15f, 0.36f, 0.8f}) {
      const Palette surface = p.WithSurfaceOpacity(true, chassisOpacity, 0.6f);
      for (std::uint32_t picture : {0x000000u, 0xFFFFFFu, 0x808080u, 0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFD700u,
                                    0x4B0082u, 0x3A6B4Cu}) {
        RGBAImage img;
        img.Width = img.Height = 8;
        for (int i = 0; i < 64; i++) {
          const Color c = RGB(picture);
          img.Pixels.insert(img.Pixels.end(), {c.R, c.G, c.B, 255});
        }
        const WallpaperComposition comp{1, 0, p.Dark, p.Chassis, surface.Chassis};
        const float scrim = WallpaperScrim(img, comp, p.TextSecondary);
        Color under = over(over(p.Chassis, RGB(picture), 1), surface.Chassis, surface.Chassis.A / 255.0f);
        under = over(under, p.Chassis, scrim);
        for (const auto& r : SelectedReadings(surface)) {
          EXPECT_GE(ContrastRatio(r.text, ReadingBackground(r, under)), 4.5)
              << name << " over #" << std::hex << picture << std::dec << " at " << chassisOpacity << ": " << r.what;
        }
      }
    }
  }
}

TEST(Palette, LuminanceAndMix) {
  EXPECT_DOUBLE_EQ(Luminance(RGB(0xFFFFFF)), 1.0);
  EXPECT_DOUBLE_EQ(Luminance(RGB(0x000000)), 0.0);
  EXPECT_DOUBLE_EQ(Luminance(RGBA(0xFFFFFF, 0)), 1.0);
  EXPECT_EQ(Mix(RGB(0x000000), RGB(0xFFFFFF), 0.5f), (Color{128, 128, 128, 255}));
  EXPECT_EQ(Mix(RGB(0x000000), RGB(0xFFFFFF), 2.0f), RGB(0xFFFFFF));
  EXPECT_EQ(Mix(RGB(0x000000), RGB(0xFFFFFF), -1.0f), RGB(0x000000));
}

TEST(Palette, ApplyInstallsThemeAndImGuiStyle) {
  ImGui::CreateContext();
  UIContext ctx;
  Palette p = WorkspacePalette(true, "glacier");
  EXPECT_EQ(ApplyPaletteWithFontFamily(ctx, "", p), p);
  EXPECT_EQ(ctx.theme.FontFamily, kDefaultUIStack);
  EXPECT_EQ(ctx.theme.Background, p.Island);
  EXPECT_EQ(ctx.theme.Surface, p.SubSheet);
  EXPECT_EQ(ctx.theme.HoverSurface, p.Dock);
  EXPECT_EQ(ctx.theme.PressedSurface, p.RowSelect);
  EXPECT_EQ(ctx.theme.Border, p.BorderSubtle);
  EXPECT_EQ(ctx.theme.Focus, p.Accent);
  EXPECT_EQ(ctx.theme.FontSize, 13);
  EXPECT_EQ(ctx.theme.Radius, 8);
  ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
  EXPECT_FLOAT_EQ(bg.x, p.Island.R / 255.0f);
  EXPECT_FLOAT_EQ(bg.z, p.Island.B / 255.0f);
  EXPECT_FLOAT_EQ(ImGui::GetStyle().FrameRounding, 8);

  ApplyPaletteWithFontFamily(ctx, "Custom Alias, JetBrains Mono", p);
  EXPECT_EQ(ctx.theme.FontFamily, "Custom Alias, JetBrains Mono");
  ImGui::DestroyContext();
}

TEST(Palette, AccentTextThreshold) {
  Theme t = BuiltinDarkTheme();
  // Luminance of 0.179 exactly is not reachable with bytes; check both sides.
  t.SetAccent(RGB(0x767676));  // ~0.181
  EXPECT_EQ(t.AccentText, RGB(0x000000));
  t.SetAccent(RGB(0x757575));  // ~0.178
  EXPECT_EQ(t.AccentText, RGB(0xFFFFFF));
}

TEST(Palette, ParseRGBHex) {
  for (const char* ok : {"#1a2B3c", "  #1A2B3C\t", "1a2b3c", " 1A2b3C "}) {
    auto c = ParseRGBHex(ok);
    ASSERT_TRUE(c) << ok;
    EXPECT_EQ(*c, RGB(0x1A2B3C)) << ok;
    EXPECT_EQ(c->A, 255);
  }
  for (const char* bad : {"#1a2b3", "#1a2b3c4", "##1a2b3c", "0x1a2b3c", "", "   ", "#1a2b3g"}) {
    EXPECT_FALSE(ParseRGBHex(bad)) << bad;
  }
}

}  // namespace
}  // namespace theme

namespace theme {
namespace {

// Over a wallpaper the chassis text keeps 4.5:1: a dark picture under the
// light palette gets a scrim, a picture that already leaves the text
// readable gets none, and a few bright pixels do not blank the picture.
TEST(WallpaperScrim, KeepsSecondaryTextReadable) {
  auto solid = [](std::uint8_t v, int w = 64, int h = 64) {
    RGBAImage img;
    img.Width = w;
    img.Height = h;
    img.Pixels.assign(std::size_t(w) * h * 4, v);
    for (std::size_t i = 3; i < img.Pixels.size(); i += 4) img.Pixels[i] = 255;
    return img;
  };
  const Palette light = WorkspacePalette(false, "jade"), dark = WorkspacePalette(true, "jade");
  auto comp = [](const Palette& p, float chassisOpacity) {
    Color surface = WithAlpha(p.Chassis, std::uint8_t(255 * chassisOpacity));
    return WallpaperComposition{1, 0, p.Dark, p.Chassis, surface};
  };
  const float black = WallpaperScrim(solid(10), comp(light, 0.36f), light.TextSecondary);
  EXPECT_GT(black, 0.3f);
  // The scrimmed colour of the black picture reads at 4.5:1.
  Color composed = Mix(Mix(RGB(0x0A0A0A), light.Chassis, 0.36f), light.Chassis, black);
  EXPECT_GE(ContrastRatio(composed, light.TextSecondary), 4.5);
  EXPECT_EQ(WallpaperScrim(solid(250), comp(light, 0.36f), light.TextSecondary), 0.0f);
  EXPECT_EQ(WallpaperScrim(solid(10), comp(dark, 0.36f), dark.TextSecondary), 0.0f);
  EXPECT_GT(WallpaperScrim(solid(245), comp(dark, 0.2f), dark.TextSecondary), 0.2f);
  // One bright corner in a dark picture: no scrim for the dark palette.
  RGBAImage spot = solid(10);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      for (int k = 0; k < 3; k++) spot.Pixels[(std::size_t(y) * 64 + x) * 4 + k] = 255;
  EXPECT_EQ(WallpaperScrim(spot, comp(dark, 0.36f), dark.TextSecondary), 0.0f);
}

}  // namespace
}  // namespace theme
