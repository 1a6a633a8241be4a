/*
 * Derives the interface colours. A base palette is chosen by darkness and scheme, its selection
 * fills are tinted from the accent, and its weaker texts are shifted until they read over those
 * fills. WorkspacePalette and WithCustomAccent both end in WithAccentStates for this, while
 * ReadableOverWallpaper repeats the measurement for surfaces that let a wallpaper through.
 * ApplyPaletteWithFontFamily comes last: it maps the palette onto a built-in Theme, stores that in
 * the UI context and copies it into ImGui's style. The steps before it return new values and
 * change no shared state.
 */
#include "internal/ui/theme/palette.h"

#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "internal/ui/theme/fonts.h"

namespace theme {

// Blends the stored channel values linearly, alpha included. The added 0.5 turns the truncating
// cast into rounding, so 0 and 255 at t = 0.5 give 128.
Color Mix(Color a, Color b, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  auto ch = [t](std::uint8_t x, std::uint8_t y) {
    float v = float(x) * (1.0f - t) + float(y) * t + 0.5f;
    return std::uint8_t(std::clamp(v, 0.0f, 255.0f));
  };
  return Color{ch(a.R, b.R), ch(a.G, b.G), ch(a.B, b.B), ch(a.A, b.A)};
}

// Undoes the sRGB transfer curve before weighting, so black gives 0 and white 1. Alpha is ignored:
// a translucent colour has to be laid over its ground first to be measured as it is seen.
double Luminance(Color c) {
  auto lin = [](std::uint8_t v) {
    double x = double(v) / 255.0;
    return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.R) + 0.7152 * lin(c.G) + 0.0722 * lin(c.B);
}

Palette DarkPalette() {
  Palette p;
  p.Dark = true;
  p.Chassis = RGB(0x111113);
  p.Island = RGB(0x18181B);
  p.SubSheet = RGB(0x151518);
  p.Dock = RGB(0x212126);
  p.Hover = RGBA(0xFFFFFF, 12);
  p.BorderIsland = RGBA(0xFFFFFF, 18);
  p.BorderSubtle = RGBA(0xFFFFFF, 14);
  p.BorderStrong = RGBA(0xFFFFFF, 36);
  p.TextPrimary = RGB(0xF4F4F5);
  p.TextSecondary = RGB(0xA1A1AA);
  p.TextMuted = RGB(0x9A9AA4);
  p.InvertBg = RGB(0xF4F4F5);
  p.InvertFg = RGB(0x111113);
  p.Vermilion = RGB(0xFF856A);
  p.VermilionSoft = RGBA(0xE54D2E, 36);
  p.Live = RGB(0x2DD4BF);
  p.LiveSoft = RGBA(0x2DD4BF, 33);
  p.Accent = RGB(0x2DD4BF);
  // The accent must be assigned before these fills, which are derived from it.
  p.TrayActive = WithAlpha(p.Accent, 26);
  p.RowSelect = WithAlpha(p.Accent, 36);
  p.AccentSoft = WithAlpha(p.Accent, 36);
  return p;
}

Palette LightPalette() {
  Palette p;
  p.Dark = false;
  p.Chassis = RGB(0xE4E2DC);
  p.Island = RGB(0xFAF9F5);
  p.SubSheet = RGB(0xF2F0EA);
  p.Dock = RGB(0xFFFFFF);
  p.Hover = RGBA(0x18181B, 12);
  p.BorderIsland = RGBA(0x18181B, 22);
  p.BorderSubtle = RGBA(0x18181B, 17);
  p.BorderStrong = RGBA(0x18181B, 41);
  p.TextPrimary = RGB(0x18181B);
  p.TextSecondary = RGB(0x52525B);
  p.TextMuted = RGB(0x575760);
  p.InvertBg = RGB(0x18181B);
  p.InvertFg = RGB(0xFAF9F5);
  p.Vermilion = RGB(0xA9321B);
  p.VermilionSoft = RGBA(0xD94326, 28);
  p.Live = RGB(0x0D655D);
  p.LiveSoft = RGBA(0x0F766E, 28);
  p.Accent = RGB(0x0D655D);
  p.TrayActive = WithAlpha(p.Accent, 26);
  p.RowSelect = WithAlpha(p.Accent, 36);
  p.AccentSoft = WithAlpha(p.Accent, 36);
  return p;
}

namespace {

struct SchemeColors {
  std::string_view name;
  bool dark;
  std::uint32_t chassis, island, subSheet, dock, accent;
};

// Each row replaces five colours only; texts, borders and the remaining colours stay those of the
// base palette. "jade" has no row because the base palettes serve for it unchanged.
constexpr SchemeColors kSchemes[] = {
    {"iris", true, 0x15121B, 0x1D1925, 0x191521, 0x292336, 0xC9AAFF},
    {"iris", false, 0xE6DFEE, 0xFBF8FF, 0xF0EBF8, 0xFFFFFF, 0x7045A7},
    {"glacier", true, 0x10141B, 0x171D27, 0x141923, 0x202A39, 0x8DC0FF},
    {"glacier", false, 0xDCE5EF, 0xF6FAFF, 0xEAF1F9, 0xFFFFFF, 0x285B9C},
    {"amber", true, 0x181411, 0x211C18, 0x1B1713, 0x2E251D, 0xF2BD76},
    {"amber", false, 0xEAE0D1, 0xFFFBF5, 0xF5EEE3, 0xFFFFFF, 0x8C4D15},
};

}  // namespace

bool IsKnownColorScheme(std::string_view scheme) {
  // The names are listed apart from kSchemes, so a new scheme needs its name here and both a dark
  // and a light row there. A missing row raises no error: WorkspacePalette then shows the base
  // colours.
  return scheme == "jade" || scheme == "iris" || scheme == "glacier" || scheme == "amber";
}

Palette WorkspacePalette(bool dark, std::string_view scheme) {
  Palette p = dark ? DarkPalette() : LightPalette();
  for (const auto& s : kSchemes) {
    if (s.name == scheme && s.dark == dark) {
      p.Chassis = RGB(s.chassis);
      p.Island = RGB(s.island);
      p.SubSheet = RGB(s.subSheet);
      p.Dock = RGB(s.dock);
      p.Accent = RGB(s.accent);
      break;
    }
  }
  // The fills copied from the base palette still carry its accent, so they are rebuilt once a
  // scheme has replaced it.
  return p.WithAccentStates();
}

namespace {

// Lays a translucent colour over an opaque one, weighted by its alpha: white at alpha 36 over
// black gives grey 36. The result is made opaque so that it can serve as the ground of the next
// layer.
Color over(Color below, Color above) {
  Color c = Mix(below, WithAlpha(above, below.A), float(above.A) / 255.0f);
  c.A = 255;
  return c;
}

double contrast(Color a, Color b) {
  // The lighter colour goes on top of the fraction, so the order of the arguments does not matter
  // and the result runs from 1 to 21.
  double la = Luminance(a), lb = Luminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

// `text` moved toward `toward` (by the least step found) until it reads at
// `target` over every colour of `below`.
Color readableOver(Color text, Color toward, const std::vector<Color>& below, double target) {
  auto reads = [&](Color c) {
    for (Color b : below)
      if (contrast(c, b) < target) return false;
    return true;
  };
  // A text that already reads is returned untouched; this also covers an empty list of
  // backgrounds.
  if (reads(text)) return text;
  float low = 0, high = 1;
  // Ten halvings narrow the step to 1/1024. `high` moves only to steps that were tested and read,
  // so returning it keeps the target; if none reads, it stays at 1 and the result is `toward`
  // itself.
  for (int i = 0; i < 10; i++) {
    const float mid = (low + high) * 0.5f;
    (reads(Mix(text, toward, mid)) ? high : low) = mid;
  }
  return Mix(text, toward, high);
}

// The palette with the secondary, muted and accent texts readable over every
// selected state, the surfaces that let a wallpaper through laid over `under`.
// A little above 4.5, so that the hue of what lies under a translucent
// surface cannot take a reading below it.
Palette withReadableSelection(Palette p, Color under, double target) {
  const Color toward = p.TextPrimary;
  // Only the text colours change in this loop. The fills and surfaces stay fixed, so the
  // backgrounds do not move while a text is being fitted to them. Readings are matched by colour
  // value, so roles that hold the same colour are also fitted to each other's backgrounds.
  for (Color* text : {&p.TextSecondary, &p.TextMuted, &p.Accent}) {
    std::vector<Color> below;
    for (const auto& r : SelectedReadings(p))
      if (r.text == *text) below.push_back(ReadingBackground(r, under));
    *text = readableOver(*text, text == &p.Accent ? (p.Dark ? RGB(0xFFFFFF) : RGB(0x000000)) : toward, below, target);
  }
  return p;
}

}  // namespace

std::vector<SelectedReading> SelectedReadings(const Palette& p) {
  // A translucent chassis is left out of the tray and tab readings, so its own tint does not count
  // there and the text is measured over what lies beneath.
  const Color chassis = p.Chassis.A < 255 ? Color{} : p.Chassis;
  return {
      {"tray or tab row, plain", p.TextSecondary, {}, chassis},
      {"tray or tab row, plain", p.TextMuted, {}, chassis},
      {"tray or tab row, active", p.TextPrimary, p.TrayActive, chassis},
      {"tray or tab row, active", p.TextSecondary, p.TrayActive, chassis},
      {"tray or tab row, active", p.TextMuted, p.TrayActive, chassis},
      {"list row, selected", p.TextPrimary, p.RowSelect, p.Island},
      {"list row, selected", p.TextSecondary, p.RowSelect, p.Island},
      {"list row, selected", p.TextMuted, p.RowSelect, p.Island},
      {"pill, selected", p.Accent, p.AccentSoft, p.SubSheet},
      {"pill, selected", p.Accent, p.AccentSoft, p.Island},
      {"sheet row, selected", p.TextPrimary, p.RowSelect, p.SubSheet},
      {"sheet row, selected", p.TextSecondary, p.RowSelect, p.SubSheet},
      {"select menu, chosen", p.TextPrimary, p.RowSelect, p.Dock},
  };
}

Color ReadingBackground(const SelectedReading& r, Color under) {
  // Layers are applied from the bottom up. `under` is forced opaque first, and an opaque surface
  // then hides it completely, so it matters only for translucent surfaces.
  Color c = over(WithAlpha(under, 255), r.surface);
  return over(c, r.fill);
}

Color WallpaperFloor(const Palette& opaque) {
  // The grey at exactly 4.5:1 with the secondary text, on the far side from it.
  const double lt = Luminance(opaque.TextSecondary);
  // This is the contrast formula solved for the background. In a dark palette a text luminance of
  // 0.40 gives 0.45 / 4.5 - 0.05 = 0.05; in a light one 0.10 gives 4.5 * 0.15 - 0.05 = 0.625.
  const double want = opaque.Dark ? (lt + 0.05) / 4.5 - 0.05 : 4.5 * (lt + 0.05) - 0.05;
  auto grey = [](int v) { return Color{std::uint8_t(v), std::uint8_t(v), std::uint8_t(v), 255}; };
  // The search starts at the extreme farthest from the text and stops before crossing `want`, so
  // rounding to a whole grey keeps the contrast side. For a dark `want` of 0.05 it ends at grey
  // 63. If not even the first step is allowed, the extreme itself is returned.
  int v = opaque.Dark ? 0 : 255;
  if (opaque.Dark) {
    while (v < 255 && Luminance(grey(v + 1)) <= want) v++;
  } else {
    while (v > 0 && Luminance(grey(v - 1)) >= want) v--;
  }
  return grey(v);
}

// The fills are built before the texts are fitted, because the texts are measured over them. They
// keep the tint of the accent as it came in, even when the fitting then shifts the accent itself.
Palette Palette::WithAccentStates() const {
  Palette p = *this;
  p.AccentSoft = WithAlpha(Accent, 36);
  p.RowSelect = WithAlpha(Accent, 36);
  p.TrayActive = WithAlpha(Accent, 26);
  return withReadableSelection(p, Chassis, 4.5);
}

Palette ReadableOverWallpaper(const Palette& opaque, const Palette& surface) {
  // The arguments are not interchangeable: `opaque` only supplies the secondary text from which
  // the floor is worked out, while `surface` is the palette that is adjusted and returned, with
  // its fills as given.
  return withReadableSelection(surface, WallpaperFloor(opaque), 4.6);
}

Palette Palette::WithCustomAccent(Color c) const {
  // Zero alpha means that no custom accent is set; any other alpha is raised to opaque below.
  if (c.A == 0) return *this;
  Color candidate = WithAlpha(c, 255);
  // Finds the surface hardest to read on: the lightest in a dark palette, the darkest in a light
  // one. With the built-in colours that is the dock when dark and the chassis when light, and an
  // accent that passes there passes on the other three.
  double bg = Luminance(Dock);
  for (Color s : {Chassis, Island, SubSheet}) {
    double l = Luminance(s);
    bg = Dark ? std::max(bg, l) : std::min(bg, l);
  }
  const Color target = Dark ? RGB(0xFFFFFF) : RGB(0x000000);
  // Unlike contrast(), this keeps the sides fixed. An accent on the wrong side of the background,
  // such as black in a dark palette, scores below 1 and is moved toward white instead of passing
  // as a dark colour.
  auto ratio = [&](Color col) {
    double l = Luminance(col);
    return Dark ? (l + 0.05) / (bg + 0.05) : (bg + 0.05) / (l + 0.05);
  };
  Color accent = candidate;
  if (ratio(candidate) < 4.5) {
    float low = 0, high = 1;
    // Nine halvings find the smallest shift to within 1/512, so the chosen hue is kept as far as
    // possible. `high` is the end that passes, hence the mix below uses it.
    for (int i = 0; i < 9; i++) {
      float mid = (low + high) * 0.5f;
      if (ratio(Mix(candidate, target, mid)) >= 4.5) {
        high = mid;
      } else {
        low = mid;
      }
    }
    accent = Mix(candidate, target, high);
  }
  Palette p = *this;
  p.Accent = accent;
  return p.WithAccentStates();
}

Theme BuiltinDarkTheme() {
  Theme t;
  t.Dark = true;
  t.Background = RGB(0x1E1E1E);
  t.Surface = RGB(0x252526);
  t.HoverSurface = RGB(0x2D2D30);
  t.PressedSurface = RGB(0x3E3E42);
  t.Border = RGBA(0xFFFFFF, 30);
  t.Text = RGB(0xF0F0F0);
  t.MutedText = RGB(0xA0A0A0);
  t.Danger = RGB(0xF87171);
  t.Warning = RGB(0xFBBF24);
  t.Success = RGB(0x34D399);
  t.InactiveAccent = RGB(0x5A5A5A);
  t.InverseBackground = RGB(0xF0F0F0);
  t.InverseText = RGB(0x1E1E1E);
  t.Scrollbar = RGBA(0xFFFFFF, 60);
  t.FocusRing = RGBA(0x3B82F6, 160);
  t.TooltipDelay = 0.5f;
  // SetAccent reads Dark to pick the direction of the hover and pressed shades, so Dark has to be
  // set before this call.
  t.SetAccent(RGB(0x3B82F6));
  return t;
}

Theme BuiltinLightTheme() {
  Theme t;
  t.Dark = false;
  t.Background = RGB(0xFFFFFF);
  t.Surface = RGB(0xF5F5F5);
  t.HoverSurface = RGB(0xEBEBEB);
  t.PressedSurface = RGB(0xDDDDDD);
  t.Border = RGBA(0x000000, 30);
  t.Text = RGB(0x1A1A1A);
  t.MutedText = RGB(0x666666);
  t.Danger = RGB(0xDC2626);
  t.Warning = RGB(0xD97706);
  t.Success = RGB(0x059669);
  t.InactiveAccent = RGB(0xBBBBBB);
  t.InverseBackground = RGB(0x1A1A1A);
  t.InverseText = RGB(0xFFFFFF);
  t.Scrollbar = RGBA(0x000000, 60);
  t.FocusRing = RGBA(0x2563EB, 160);
  t.TooltipDelay = 0.5f;
  t.SetAccent(RGB(0x2563EB));
  return t;
}

void Theme::SetAccent(Color accent) {
  AccentColor = accent;
  const Color toward = Dark ? RGB(0xFFFFFF) : RGB(0x000000);
  AccentHover = Mix(accent, toward, 0.12f);
  AccentPressed = Mix(accent, toward, 0.24f);
  Selection = WithAlpha(accent, 80);
  Focus = accent;
  // The threshold is where black and white text contrast equally: (L + 0.05) / 0.05 equals 1.05 /
  // (L + 0.05) at about L = 0.179, where both reach roughly 4.58:1. Lighter accents take black
  // text, darker ones white.
  AccentText = Luminance(accent) >= 0.179 ? RGB(0x000000) : RGB(0xFFFFFF);
}

namespace {

ImVec4 V(Color c) { return ImVec4(c.R / 255.0f, c.G / 255.0f, c.B / 255.0f, c.A / 255.0f); }

void installOnImGui(const Theme& t) {
  // GetStyle needs a current ImGui context, which the caller checks for. The style belongs to that
  // context, so another context needs its own installation.
  ImGuiStyle& s = ImGui::GetStyle();
  s.WindowRounding = t.Radius;
  s.ChildRounding = t.Radius;
  s.FrameRounding = t.Radius;
  s.PopupRounding = t.Radius;
  s.GrabRounding = t.Radius;
  s.ScrollbarRounding = 99;
  s.ItemSpacing = ImVec2(t.Spacing * 2, t.Spacing);
  s.ItemInnerSpacing = ImVec2(t.Spacing, t.Spacing);
  s.WindowBorderSize = 0;
  s.FrameBorderSize = 1;
  s.PopupBorderSize = 1;
  ImVec4* c = s.Colors;
  c[ImGuiCol_Text] = V(t.Text);
  c[ImGuiCol_TextDisabled] = V(t.MutedText);
  c[ImGuiCol_WindowBg] = V(t.Background);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = V(t.HoverSurface);
  c[ImGuiCol_Border] = V(t.Border);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = V(t.Surface);
  c[ImGuiCol_FrameBgHovered] = V(t.HoverSurface);
  c[ImGuiCol_FrameBgActive] = V(t.PressedSurface);
  c[ImGuiCol_TitleBg] = V(t.Surface);
  c[ImGuiCol_TitleBgActive] = V(t.Surface);
  c[ImGuiCol_TitleBgCollapsed] = V(t.Surface);
  c[ImGuiCol_MenuBarBg] = V(t.Surface);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = V(t.Scrollbar);
  c[ImGuiCol_ScrollbarGrabHovered] = V(t.Scrollbar);
  c[ImGuiCol_ScrollbarGrabActive] = V(t.AccentColor);
  c[ImGuiCol_CheckMark] = V(t.AccentColor);
  c[ImGuiCol_SliderGrab] = V(t.AccentColor);
  c[ImGuiCol_SliderGrabActive] = V(t.AccentPressed);
  c[ImGuiCol_Button] = V(t.Surface);
  c[ImGuiCol_ButtonHovered] = V(t.HoverSurface);
  c[ImGuiCol_ButtonActive] = V(t.PressedSurface);
  c[ImGuiCol_Header] = V(t.Selection);
  c[ImGuiCol_HeaderHovered] = V(t.HoverSurface);
  c[ImGuiCol_HeaderActive] = V(t.PressedSurface);
  c[ImGuiCol_Separator] = V(t.Border);
  c[ImGuiCol_SeparatorHovered] = V(t.AccentHover);
  c[ImGuiCol_SeparatorActive] = V(t.AccentColor);
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ResizeGripHovered] = V(t.AccentHover);
  c[ImGuiCol_ResizeGripActive] = V(t.AccentColor);
  c[ImGuiCol_Tab] = V(t.Surface);
  c[ImGuiCol_TabHovered] = V(t.HoverSurface);
  c[ImGuiCol_TabActive] = V(t.PressedSurface);
  c[ImGuiCol_TableHeaderBg] = V(t.Surface);
  c[ImGuiCol_TableBorderStrong] = V(t.Border);
  c[ImGuiCol_TableBorderLight] = V(t.Border);
  c[ImGuiCol_TextSelectedBg] = V(t.Selection);
  c[ImGuiCol_NavHighlight] = V(t.Focus);
  c[ImGuiCol_ModalWindowDimBg] =
      t.Dark ? ImVec4(8 / 255.f, 8 / 255.f, 10 / 255.f, 0.64f) : ImVec4(24 / 255.f, 24 / 255.f, 27 / 255.f, 0.32f);
}

}  // namespace

std::optional<Color> ParseRGBHex(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n\v\f");
  // Blank input has to leave here, since the trimming below relies on at least one character being
  // found.
  if (b == std::string_view::npos) return std::nullopt;
  s = s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
  if (!s.empty() && s[0] == '#') s.remove_prefix(1);
  // Exactly six digits are accepted after one optional '#', so the three-digit short form and
  // forms with alpha are refused. " #3B82F6 " gives 0x3B82F6.
  if (s.size() != 6) return std::nullopt;
  std::uint32_t v = 0;
  for (char ch : s) {
    const int d = ch >= '0' && ch <= '9'   ? ch - '0'
                  : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                  : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                           : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | std::uint32_t(d);
  }
  return RGB(v);
}

Palette ApplyPaletteWithFontFamily(UIContext& ctx, std::string_view fontFamily, const Palette& p) {
  Theme t = p.Dark ? BuiltinDarkTheme() : BuiltinLightTheme();
  // Runs before the assignments below because it also sets Focus and AccentText, which they then
  // replace. A palette accent with zero alpha leaves the built-in hover, pressed and selection
  // shades in place.
  if (p.Accent.A != 0) t.SetAccent(p.Accent);
  t.Background = p.Island;
  t.Surface = p.SubSheet;
  t.HoverSurface = p.Dock;
  t.PressedSurface = p.RowSelect;
  t.Border = p.BorderSubtle;
  t.Text = p.TextPrimary;
  t.MutedText = p.TextSecondary;
  t.Focus = p.Accent;
  t.AccentText = Luminance(p.Accent) >= 0.179 ? RGB(0x000000) : RGB(0xFFFFFF);
  t.FontFamily = fontFamily.empty() ? std::string(kDefaultUIStack) : std::string(fontFamily);
  t.FontSize = 13;
  t.Radius = 8;
  t.Spacing = 4;
  ctx.theme = std::move(t);
  // Without an ImGui context only the UI context receives the theme. The installed values are read
  // from ctx.theme, since `t` has been moved from.
  if (ImGui::GetCurrentContext() != nullptr) installOnImGui(ctx.theme);
  return p;
}

}  // namespace theme
