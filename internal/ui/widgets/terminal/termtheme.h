// Colour themes and font records of the terminal view, the catalogue of
// named themes, and the minimum-contrast rule applied when cells are drawn.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ui/theme/palette.h"

namespace widgets {

using theme::Color;

struct TerminalTheme {
  Color Foreground, Background, Cursor, CursorText, Selection, SelectionText;
  Color SearchMatch, SearchMatchText, SelectedSearchMatch, SelectedSearchMatchText;
  std::array<Color, 16> ANSI{};
  bool operator==(const TerminalTheme&) const = default;
};

// The pair the view chooses from by the UI's dark flag.
struct ThemePair {
  TerminalTheme Light, Dark;
};

struct TerminalFont {
  std::string Family;
  float Size = 12.5f;
  int Weight = 0;
  std::vector<std::string> Features;
  float CellWidth = 1.0f;
  float LineHeight = 1.35f;
  bool Thicken = false;
  bool operator==(const TerminalFont&) const = default;
};

// The named theme of the catalogue, or none for a name it does not know.
std::optional<TerminalTheme> LookupTheme(std::string_view name);
// Every name the catalogue knows.
std::vector<std::string> ThemeNames();
const TerminalTheme& BuiltinDarkTheme();
const TerminalTheme& BuiltinLightTheme();

// WCAG contrast ratio of two opaque colours (1 to 21).
double ContrastRatio(Color a, Color b);
// `fg` moved toward white or black (whichever reaches it) until its contrast
// against `bg` is at least `minRatio`; unchanged when it already is, or when
// `minRatio` is 1 or less.
Color EnsureContrast(Color fg, Color bg, double minRatio);

}  // namespace widgets
