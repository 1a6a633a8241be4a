/*
 * Pins how a backdrop configuration is normalised, written to JSON and read back, and how the
 * operating system name decides which materials are offered and what they resolve to. The version
 * probe is fed resource bytes built in memory, so its checks need no Windows files. The later
 * cases follow the wallpaper lookup from host to group to global path, and the alpha changes that
 * see-through surfaces make to a palette. The tests expect a system without backdrop materials.
 */
#include "internal/ui/theme/backdrop.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/ui/theme/palette.h"

namespace theme {
namespace {

TEST(Backdrop, NormalizedRules) {
  BackdropConfig c;
  c.Mode = "Mica";
  c.WallpaperFit_ = "Cover";
  BackdropConfig n = c.Normalized();
  EXPECT_EQ(n.Mode, "solid");
  EXPECT_EQ(n.WallpaperFit_, "cover");
  EXPECT_FLOAT_EQ(n.ChassisOpacity, 0.42f);
  EXPECT_FLOAT_EQ(n.IslandOpacity, 0.84f);
  EXPECT_FLOAT_EQ(n.TerminalOpacity, 0.82f);
  EXPECT_FLOAT_EQ(n.WallpaperOpacity, 1.0f);

  // The same config is reused from here on, so each step keeps the fields set before it. Changing
  // only the mode moves the default chassis opacity from 0.42 to 0.72 and the island from 0.84 to
  // 0.80; the terminal stays at 0.82.
  c.Mode = "wallpaper";
  n = c.Normalized();
  EXPECT_FLOAT_EQ(n.ChassisOpacity, 0.72f);
  EXPECT_FLOAT_EQ(n.IslandOpacity, 0.80f);
  EXPECT_FLOAT_EQ(n.TerminalOpacity, 0.82f);

  // Values out of range go to the nearest bound, such as blur 50 to 36 and dim 1 to 0.9. NaN
  // compares false with both bounds, so it needs a rule of its own: the terminal opacity returns
  // to its default 0.82.
  c.ChassisOpacity = 0.05f;
  c.IslandOpacity = 2;
  c.WallpaperDim = 1;
  c.WallpaperBlur = 50;
  c.TerminalOpacity = NAN;
  c.WallpaperOpacity = 0.01f;
  n = c.Normalized();
  EXPECT_FLOAT_EQ(n.ChassisOpacity, 0.15f);
  EXPECT_FLOAT_EQ(n.IslandOpacity, 1.0f);
  EXPECT_FLOAT_EQ(n.WallpaperDim, 0.9f);
  EXPECT_FLOAT_EQ(n.WallpaperBlur, 36.0f);
  EXPECT_FLOAT_EQ(n.TerminalOpacity, 0.82f);
  EXPECT_FLOAT_EQ(n.WallpaperOpacity, 0.1f);
  c.WallpaperBlur = -3;
  c.WallpaperDim = NAN;
  n = c.Normalized();
  EXPECT_FLOAT_EQ(n.WallpaperBlur, 0.0f);
  EXPECT_FLOAT_EQ(n.WallpaperDim, 0.0f);

  BackdropConfig d = DefaultBackdropConfig();
  EXPECT_EQ(d.Mode, "solid");
  EXPECT_EQ(d.WallpaperFit_, "cover");
  // The defaults must already be in normal form, so that normalising them changes nothing.
  EXPECT_EQ(d, d.Normalized());
}

TEST(Backdrop, JsonKeysInOrderAndRoundTrip) {
  BackdropConfig d = DefaultBackdropConfig();
  // The whole string is compared, so key order matters. The wallpaper path and host map have no
  // key here; they appear below once they are set.
  EXPECT_EQ(d.ToJSON(),
            R"({"mode":"solid","wallpaper_fit":"cover","wallpaper_blur":0,"wallpaper_dim":0,"wallpaper_opacity":1,)"
            R"("chassis_opacity":0.42,"island_opacity":0.84,"terminal_opacity":0.82,"glass_island":false})");
  BackdropConfig c = d;
  c.Mode = "wallpaper";
  c.WallpaperPath = "/tmp/a<b>.png";
  c.HostWallpapers = {{"conn_1", "/w/1.png"}, {"group:生产", "/w/g.png"}};
  std::string js = c.ToJSON();
  EXPECT_NE(js.find(R"("wallpaper_path":"/tmp/a\u003cb\u003e.png")"), std::string::npos);
  EXPECT_NE(js.find(R"("host_wallpapers":{"conn_1":"/w/1.png","group:生产":"/w/g.png"})"), std::string::npos);
  BackdropConfig back;
  ASSERT_TRUE(back.DecodeJSON(nlohmann::json::parse(js)));
  EXPECT_EQ(back, c);

  BackdropConfig keep = d;
  // Decoding is all or nothing: "auto" is a valid string, but the mistyped blur rejects the object
  // and must leave the earlier mode untouched.
  EXPECT_FALSE(keep.DecodeJSON(nlohmann::json::parse(R"({"mode":"auto","wallpaper_blur":"x"})")));
  EXPECT_EQ(keep, d);
}

// Writes `lead` filler bytes, the key in UTF-16LE with its terminator, zeros up to a multiple of
// four, then four little-endian words. Padding counts from the start of the buffer: a lead of 3
// gives 3 + 30 + 2 = 35 bytes, padded to 36.
std::vector<std::uint8_t> versionResource(std::uint32_t ms, std::uint32_t ls, std::size_t lead) {
  std::vector<std::uint8_t> r(lead, 0xAB);
  for (char16_t ch : std::u16string_view(u"VS_VERSION_INFO")) {
    r.push_back(std::uint8_t(ch));
    r.push_back(0);
  }
  r.push_back(0);
  r.push_back(0);
  while (r.size() % 4 != 0) r.push_back(0);
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; i++) r.push_back(std::uint8_t(v >> (8 * i)));
  };
  put(0xFEEF04BD);
  put(0x00010000);
  put(ms);
  put(ls);
  return r;
}

TEST(Backdrop, WindowsVersionProbe) {
  // The high half of `ms` is the major version and the high half of `ls` the build. 10.0 passes at
  // build 22621 but not at 22000; major 11 passes even with build 0, and 6.3 fails whatever its
  // build.
  EXPECT_TRUE(windowsResourceSupportsBackdrops(versionResource(0x000A0000, 22621u << 16 | 5, 6)));
  EXPECT_TRUE(windowsResourceSupportsBackdrops(versionResource(0x000A0000, 22621u << 16, 8)));
  EXPECT_FALSE(windowsResourceSupportsBackdrops(versionResource(0x000A0000, 22000u << 16 | 9, 6)));
  EXPECT_TRUE(windowsResourceSupportsBackdrops(versionResource(0x000B0000, 0, 3)));
  EXPECT_FALSE(windowsResourceSupportsBackdrops(versionResource(0x00060003, 0xFFFFFFFF, 3)));
  auto bad = versionResource(0x000B0000, 0, 0);
  // With no lead the key and terminator fill bytes 0 to 31, so byte 32 is the first of the
  // signature.
  bad[32] = 0;  // signature broken
  EXPECT_FALSE(windowsResourceSupportsBackdrops(bad));
  auto shortData = versionResource(0x000B0000, 0, 0);
  // Forty bytes keep the signature and the word after it, but cut off both version words.
  shortData.resize(40);
  EXPECT_FALSE(windowsResourceSupportsBackdrops(shortData));
  EXPECT_FALSE(windowsResourceSupportsBackdrops({}));
}

TEST(Backdrop, UnsupportedSystemOffersSolidAndWallpaperOnly) {
  // No %SystemRoot% here: the materials flag is unset.
  EXPECT_FALSE(MaterialsSupported());
  EXPECT_EQ(backdropPlatform(), "");
  for (const char* os : {"windows", "linux", ""}) {
    auto opts = SupportedBackdropsForOS(os);
    ASSERT_EQ(opts.size(), 2u) << os;
    EXPECT_EQ(opts[0].Mode, "solid");
    EXPECT_EQ(opts[0].Label, "纯色");
    EXPECT_EQ(opts[1].Mode, "wallpaper");
    EXPECT_EQ(opts[1].Description, "使用本机图片作为背景");
  }
  auto mac = SupportedBackdropsForOS("darwin");
  ASSERT_EQ(mac.size(), 8u);
  EXPECT_EQ(mac[1].Mode, "auto");
  EXPECT_EQ(mac[6].Mode, "liquid-glass-clear");
  EXPECT_EQ(ResolveVibrancy("auto", backdropPlatform()), "");
  EXPECT_FALSE(IsWindowBlur("acrylic", backdropPlatform()));
  // Resolving a name goes by the given platform alone: "windows" yields acrylic here although
  // materials are reported as unsupported.
  EXPECT_EQ(ResolveVibrancy("liquid-glass", "windows"), "acrylic");
  EXPECT_EQ(ResolveVibrancy("mac-hud", "windows"), "");
  EXPECT_EQ(ResolveVibrancy("auto", "windows"), "tabbed");
  EXPECT_EQ(ResolveVibrancy("mica-alt", "windows"), "tabbed");
  EXPECT_EQ(ResolveVibrancy("auto", "darwin"), "under-window");
  EXPECT_EQ(ResolveVibrancy("wallpaper", "windows"), "");
}

TEST(Backdrop, HostWallpaperFallsThrough) {
  BackdropConfig c;
  c.WallpaperPath = "/global.png";
  c.HostWallpapers = {{"conn_a", ""}, {"group:prod", "/group.png"}, {"conn_b", "/b.png"}};
  // An empty host entry counts as none, so conn_a goes on to "group:prod". A filled host entry
  // wins over the group, and a group without an entry ends at the global path.
  EXPECT_EQ(ResolveHostWallpaper(c, "conn_a", "prod"), "/group.png");
  EXPECT_EQ(ResolveHostWallpaper(c, "conn_b", "prod"), "/b.png");
  EXPECT_EQ(ResolveHostWallpaper(c, "conn_a", "dev"), "/global.png");
  EXPECT_EQ(ResolveHostWallpaper(c, "", ""), "/global.png");
}

TEST(Backdrop, SurfaceOpacity) {
  Palette p = WorkspacePalette(true, "jade");
  EXPECT_EQ(p.WithSurfaceOpacity(false, 0.2f, 0.5f), p);
  Palette full = p.WithSurfaceOpacity(true, 1, 1);
  EXPECT_EQ(full.BorderIsland, p.BorderIsland);
  EXPECT_EQ(full.BorderSubtle, p.BorderSubtle);
  Palette t = p.WithSurfaceOpacity(true, 0.05f, 0.45f);
  // The chassis opacity 0.05 is first raised to 0.15, while 0.45 is used as given. The sub-sheet
  // and dock take the island's alpha.
  EXPECT_EQ(t.Chassis.A, surfaceAlpha(0.15f));
  EXPECT_EQ(t.Island.A, surfaceAlpha(0.45f));
  EXPECT_EQ(t.SubSheet.A, t.Island.A);
  EXPECT_EQ(t.Dock.A, t.Island.A);
  EXPECT_EQ(t.Island.R, p.Island.R);
  // +0.099 and +0.055 of full alpha.
  EXPECT_EQ(t.BorderIsland.A, std::uint8_t(std::min(1.0f, 18 / 255.0f + 0.099f) * 255 + 0.5f));
  // The subtle border goes from alpha 14 to 14 + 0.055 * 255 = 28.025, rounded to 28.
  EXPECT_EQ(t.BorderSubtle.A, std::uint8_t(std::min(1.0f, 14 / 255.0f + 0.055f) * 255 + 0.5f));
  EXPECT_EQ(t.TextPrimary, p.TextPrimary);
  Palette nanCase = p.WithSurfaceOpacity(true, NAN, NAN);
  EXPECT_EQ(nanCase.Chassis.A, 255);
  // Light and see-through: the secondary texts darken to stay readable over
  // a wallpaper; opaque, they stay as they are.
  Palette light = WorkspacePalette(false, "jade");
  Palette seen = light.WithSurfaceOpacity(true, 0.6f, 0.8f);
  EXPECT_EQ(seen.TextSecondary, RGB(0x3F3F46));
  EXPECT_EQ(seen.TextMuted, RGB(0x45454D));
  EXPECT_EQ(light.WithSurfaceOpacity(true, 1, 1).TextMuted, light.TextMuted);
}

}  // namespace
}  // namespace theme
