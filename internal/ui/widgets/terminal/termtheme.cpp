/*
 * Supplies the terminal's colour themes and adjusts text colours that are too close to their
 * background. Themes are built once from packed hex values, on first use, and then only read,
 * either by name through the catalogue or through the two built-in accessors, whose themes the
 * catalogue does not list. The contrast half keeps no state: channels become a luminance, two
 * luminances become a ratio, and EnsureContrast searches for a colour that meets the requested
 * ratio.
 */
#include "internal/ui/widgets/terminal/termtheme.h"

#include <cmath>
#include <map>

namespace widgets {

namespace {

using theme::RGB;

// The four search colours default to dark text on light highlights, so a theme passes its own only
// where those don't suit. `ansi` must list all 16 entries: a shorter brace list still compiles and
// leaves the remaining colours at 0, which is black.
TerminalTheme make(std::uint32_t fg, std::uint32_t bg, std::uint32_t cursor, std::uint32_t cursorText,
                   std::uint32_t sel, std::uint32_t selText, std::array<std::uint32_t, 16> ansi,
                   std::uint32_t match = 0xF9E2AF, std::uint32_t matchText = 0x1E1E2E,
                   std::uint32_t selMatch = 0xFAB387, std::uint32_t selMatchText = 0x1E1E2E) {
  TerminalTheme t;
  t.Foreground = RGB(fg);
  t.Background = RGB(bg);
  t.Cursor = RGB(cursor);
  t.CursorText = RGB(cursorText);
  t.Selection = RGB(sel);
  t.SelectionText = RGB(selText);
  t.SearchMatch = RGB(match);
  t.SearchMatchText = RGB(matchText);
  t.SelectedSearchMatch = RGB(selMatch);
  t.SelectedSearchMatchText = RGB(selMatchText);
  for (int i = 0; i < 16; i++) t.ANSI[std::size_t(i)] = RGB(ansi[std::size_t(i)]);
  return t;
}

const std::map<std::string, TerminalTheme, std::less<>>& catalogue() {
  // std::less<> lets find() take a string_view without building a std::string. The map's byte
  // order is also the order ThemeNames returns, so a name starting with a lower-case letter comes
  // after the capitalised ones.
  static const std::map<std::string, TerminalTheme, std::less<>> themes = {
      {"Catppuccin Mocha", make(0xCDD6F4, 0x1E1E2E, 0xF5E0DC, 0x1E1E2E, 0x585B70, 0xCDD6F4,
                                {0x45475A, 0xF38BA8, 0xA6E3A1, 0xF9E2AF, 0x89B4FA, 0xF5C2E7, 0x94E2D5, 0xBAC2DE,
                                 0x585B70, 0xF38BA8, 0xA6E3A1, 0xF9E2AF, 0x89B4FA, 0xF5C2E7, 0x94E2D5, 0xA6ADC8})},
      {"Catppuccin Latte", make(0x4C4F69, 0xEFF1F5, 0xDC8A78, 0xEFF1F5, 0xACB0BE, 0x4C4F69,
                                {0x5C5F77, 0xD20F39, 0x40A02B, 0xDF8E1D, 0x1E66F5, 0xEA76CB, 0x179299, 0xACB0BE,
                                 0x6C6F85, 0xD20F39, 0x40A02B, 0xDF8E1D, 0x1E66F5, 0xEA76CB, 0x179299, 0xBCC0CC},
                                0xDF8E1D, 0xEFF1F5, 0xFE640B, 0xEFF1F5)},
      {"TokyoNight", make(0xC0CAF5, 0x1A1B26, 0xC0CAF5, 0x1A1B26, 0x33467C, 0xC0CAF5,
                          {0x15161E, 0xF7768E, 0x9ECE6A, 0xE0AF68, 0x7AA2F7, 0xBB9AF7, 0x7DCFFF, 0xA9B1D6, 0x414868,
                           0xF7768E, 0x9ECE6A, 0xE0AF68, 0x7AA2F7, 0xBB9AF7, 0x7DCFFF, 0xC0CAF5},
                          0xE0AF68, 0x1A1B26, 0xFF9E64, 0x1A1B26)},
      {"Rose Pine", make(0xE0DEF4, 0x191724, 0x524F67, 0xE0DEF4, 0x403D52, 0xE0DEF4,
                         {0x26233A, 0xEB6F92, 0x31748F, 0xF6C177, 0x9CCFD8, 0xC4A7E7, 0xEBBCBA, 0xE0DEF4, 0x6E6A86,
                          0xEB6F92, 0x31748F, 0xF6C177, 0x9CCFD8, 0xC4A7E7, 0xEBBCBA, 0xE0DEF4},
                         0xF6C177, 0x191724, 0xEBBCBA, 0x191724)},
      {"iTerm2 Solarized Light", make(0x657B83, 0xFDF6E3, 0x657B83, 0xFDF6E3, 0xEEE8D5, 0x586E75,
                                      {0x073642, 0xDC322F, 0x859900, 0xB58900, 0x268BD2, 0xD33682, 0x2AA198, 0xEEE8D5,
                                       0x002B36, 0xCB4B16, 0x586E75, 0x657B83, 0x839496, 0x6C71C4, 0x93A1A1, 0xFDF6E3},
                                      0xB58900, 0xFDF6E3, 0xCB4B16, 0xFDF6E3)},
  };
  return themes;
}

double channel(std::uint8_t v) {
  double c = v / 255.0;
  // Undoes the sRGB encoding, which is linear near black: 10 (0.0392) is divided by 12.92, while
  // 11 (0.0431) already takes the power curve.
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white 1. Alpha plays no part.
double luminance(Color c) { return 0.2126 * channel(c.R) + 0.7152 * channel(c.G) + 0.0722 * channel(c.B); }

}  // namespace

// The match is exact, including letter case, and the caller gets its own copy.
std::optional<TerminalTheme> LookupTheme(std::string_view name) {
  auto it = catalogue().find(name);
  if (it == catalogue().end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ThemeNames() {
  std::vector<std::string> out;
  for (const auto& [k, v] : catalogue()) out.push_back(k);
  return out;
}

const TerminalTheme& BuiltinDarkTheme() {
  static const TerminalTheme t = make(0xD4D4D4, 0x1E1E1E, 0xD4D4D4, 0x1E1E1E, 0x264F78, 0xFFFFFF,
                                      {0x000000, 0xCD3131, 0x0DBC79, 0xE5E510, 0x2472C8, 0xBC3FBC, 0x11A8CD, 0xE5E5E5,
                                       0x666666, 0xF14C4C, 0x23D18B, 0xF5F543, 0x3B8EEA, 0xD670D6, 0x29B8DB, 0xE5E5E5});
  return t;
}

const TerminalTheme& BuiltinLightTheme() {
  static const TerminalTheme t = make(0x333333, 0xFFFFFF, 0x333333, 0xFFFFFF, 0xADD6FF, 0x000000,
                                      {0x000000, 0xCD3131, 0x00BC00, 0x949800, 0x0451A5, 0xBC05BC, 0x0598BC, 0x555555,
                                       0x666666, 0xCD3131, 0x14CE14, 0xB5BA00, 0x0451A5, 0xBC05BC, 0x0598BC, 0xA5A5A5},
                                      0xF9E2AF, 0x000000, 0xFAB387, 0x000000);
  return t;
}

double ContrastRatio(Color a, Color b) {
  double la = luminance(a), lb = luminance(b);
  // With the lighter colour on top, argument order doesn't matter and the ratio is never below 1;
  // white on black gives 1.05 / 0.05 = 21.
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

Color EnsureContrast(Color fg, Color bg, double minRatio) {
  if (minRatio <= 1 || ContrastRatio(fg, bg) >= minRatio) return fg;
  // Try the direction away from the background first, then the other one.
  const Color white{255, 255, 255, fg.A}, black{0, 0, 0, fg.A};
  // The first choice isn't necessarily the stronger one. For a background of luminance 0.3, white
  // comes first with 1.05 / 0.35 = 3, though black gives 0.35 / 0.05 = 7; a `minRatio` of 4.5
  // therefore skips white and settles on black.
  Color first = luminance(bg) < 0.5 ? white : black, second = luminance(bg) < 0.5 ? black : white;
  for (Color target : {first, second}) {
    // The search below relies on this check: `hi` starts at the target itself, which must already
    // pass.
    if (ContrastRatio(target, bg) < minRatio) continue;
    float lo = 0, hi = 1;
    // Twelve halvings narrow the share of `target` to 1/4096, keeping the result close to the
    // original colour.
    for (int i = 0; i < 12; i++) {
      float mid = (lo + hi) / 2;
      if (ContrastRatio(theme::Mix(fg, target, mid), bg) >= minRatio)
        hi = mid;
      else
        lo = mid;
    }
    // `hi` is the end that met the ratio; `lo` may fall just short.
    Color c = theme::Mix(fg, target, hi);
    // Only the colour is adjusted, so the text keeps its own opacity whatever alpha the mix
    // produced.
    c.A = fg.A;
    return c;
  }
  // Neither end reaches the ratio: take the end with the better contrast.
  return ContrastRatio(white, bg) >= ContrastRatio(black, bg) ? white : black;
}

}  // namespace widgets
