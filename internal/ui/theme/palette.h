// Colour tokens of the workspace: the Palette record, the dark and light base
// palettes with their colour schemes, the contrast-corrected custom accent and
// the step that maps a palette onto the toolkit theme of a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace theme {

// Straight (not premultiplied) 8-bit RGBA; alpha 255 is opaque.
struct Color {
  std::uint8_t R = 0, G = 0, B = 0, A = 0;
  bool operator==(const Color&) const = default;
  bool IsZero() const { return A == 0 && R == 0 && G == 0 && B == 0; }
};

constexpr Color RGB(std::uint32_t hex) {
  return Color{std::uint8_t(hex >> 16), std::uint8_t(hex >> 8), std::uint8_t(hex), 255};
}
constexpr Color RGBA(std::uint32_t hex, std::uint8_t a) {
  return Color{std::uint8_t(hex >> 16), std::uint8_t(hex >> 8), std::uint8_t(hex), a};
}
constexpr Color WithAlpha(Color c, std::uint8_t a) { return Color{c.R, c.G, c.B, a}; }

// Linear mix of every channel: a*(1-t) + b*t + 0.5, truncated; t clamped to [0, 1].
Color Mix(Color a, Color b, float t);

// Relative luminance (WCAG 2) of the colour channels; alpha ignored.
double Luminance(Color c);

struct Palette {
  bool Dark = false;
  Color Chassis, Island, SubSheet, Dock, Hover, TrayActive, RowSelect, BorderIsland, BorderSubtle, BorderStrong,
      TextPrimary, TextSecondary, TextMuted, InvertBg, InvertFg, Vermilion, VermilionSoft, Live, LiveSoft, Accent,
      AccentSoft;

  bool operator==(const Palette&) const = default;

  // Copy with TrayActive, RowSelect and AccentSoft derived from Accent, and
  // the secondary, muted and accent texts moved toward the primary text
  // where a selected state would leave them below 4.5:1 (SelectedReadings).
  Palette WithAccentStates() const;
  // Copy with `c` (made opaque and corrected to a 4.5 contrast against every
  // surface) as the accent; a colour with alpha 0 means "no custom accent".
  Palette WithCustomAccent(Color c) const;
  // Copy with translucent surfaces for a window that shows a material or a
  // wallpaper (see backdrop.h).
  Palette WithSurfaceOpacity(bool enabled, float chassisOpacity, float islandOpacity) const;
};

// A text that a selected state of the views puts over its fill, and the
// surface that fill lies on (tray and tab rows on the chassis, list rows on
// an island, pills on a sub-sheet, the chosen item of a select menu on the
// dock). A reading without a fill is the plain surface; a surface with alpha
// 0 is the chassis over a wallpaper, whose scrimmed picture lies under it.
struct SelectedReading {
  const char* what;
  Color text, fill, surface;
};
std::vector<SelectedReading> SelectedReadings(const Palette& p);
// The opaque colour under a reading's text: its fill over its surface, over
// `under` where the surface lets the wallpaper through.
Color ReadingBackground(const SelectedReading& r, Color under);
// The least readable grey a wallpaper may leave under the chassis: the scrim
// keeps the secondary text of the opaque palette at 4.5:1 over the picture,
// so it is the grey at exactly that contrast.
Color WallpaperFloor(const Palette& opaque);
// `surface` (the translucent copy of `opaque` over a wallpaper) with its
// secondary, muted and accent texts readable over every selected state on
// the wallpaper's floor.
Palette ReadableOverWallpaper(const Palette& opaque, const Palette& surface);

// "jade", "iris", "glacier", "amber".
inline constexpr std::string_view kSchemeJade = "jade";
bool IsKnownColorScheme(std::string_view scheme);

Palette DarkPalette();
Palette LightPalette();
// The palette of that appearance and scheme (any unknown scheme is "jade").
Palette WorkspacePalette(bool dark, std::string_view scheme);

// "#RRGGBB" or "RRGGBB" in either case, blanks around it allowed, as an
// opaque colour; none for anything else.
std::optional<Color> ParseRGBHex(std::string_view text);

// The toolkit-level theme of one window: the few roles the toolkit's widgets
// draw with, filled from a palette by ApplyPaletteWithFontFamily.
struct Theme {
  bool Dark = true;
  Color Background, Surface, HoverSurface, PressedSurface, Border, Text, MutedText, Focus;
  Color AccentColor, AccentText, AccentHover, AccentPressed, Selection;
  Color Danger, Warning, Success, InactiveAccent, InverseBackground, InverseText, Scrollbar, FocusRing;
  float TooltipDelay = 0.5f;
  std::string FontFamily;
  // The stack of the monospace face (terminals, addresses); empty: the default.
  std::string MonoFamily;
  float FontSize = 13, Radius = 8, Spacing = 4;

  // Sets the accent and the shades the toolkit derives from it.
  void SetAccent(Color accent);
};
Theme BuiltinDarkTheme();
Theme BuiltinLightTheme();

// Per-window UI state the appearance reads back (ContextMono).
struct UIContext {
  Theme theme;
};

// Installs the theme matching `p` with the given UI font stack (empty: the
// default UI stack) on the context and, when a Dear ImGui context is current,
// on its style. Returns the palette unchanged.
Palette ApplyPaletteWithFontFamily(UIContext& ctx, std::string_view fontFamily, const Palette& p);

}  // namespace theme
