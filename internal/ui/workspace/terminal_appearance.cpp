// Terminal appearance: the named and the palette-derived themes, the font
// record, font size and zoom, applied to every terminal of the workspace.
#include <algorithm>

#include "internal/ui/theme/fonts.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/deskstate.h"

namespace workspace {

namespace {

// Positions matter in both lists: entry 0 is the palette-derived theme, which loadTerminalThemes
// skips, and entry 1 is the base that terminalTheme builds it on.
const std::vector<std::string> kTerminalDarkSchemes = {"workspace", "Catppuccin Mocha", "TokyoNight", "Rose Pine"};
const std::vector<std::string> kTerminalLightSchemes = {"workspace", "Catppuccin Latte", "iTerm2 Solarized Light"};

}  // namespace

void Controller::loadTerminalThemes() {
  terminalThemes.clear();
  std::vector<std::string> names(kTerminalDarkSchemes.begin() + 1, kTerminalDarkSchemes.end());
  names.insert(names.end(), kTerminalLightSchemes.begin() + 1, kTerminalLightSchemes.end());
  // The chosen schemes may be outside the built-in lists, so they are looked up as well;
  // duplicates are skipped in the loop.
  names.push_back(Prefs.TermDarkScheme);
  names.push_back(Prefs.TermLightScheme);
  for (const auto& n : names) {
    if (n == "workspace" || terminalThemes.contains(n)) continue;
    terminalThemes[n] = widgets::LookupTheme(n);
  }
}

std::string Controller::selectedTerminalTheme(bool dark) const {
  return dark ? Prefs.TermDarkScheme : Prefs.TermLightScheme;
}

// A chosen theme that was loaded is returned unchanged. In all other cases, "workspace" or a name
// that is absent or failed to load, the result is a base theme recoloured from the workspace
// palette. A newly chosen name therefore needs loadTerminalThemes first, or the derived theme
// appears in its place.
widgets::TerminalTheme Controller::terminalTheme(bool dark) const {
  if (auto it = terminalThemes.find(selectedTerminalTheme(dark)); it != terminalThemes.end() && it->second) {
    return *it->second;
  }
  const std::string& baseName = dark ? kTerminalDarkSchemes[1] : kTerminalLightSchemes[1];
  widgets::TerminalTheme t = dark ? widgets::BuiltinDarkTheme() : widgets::BuiltinLightTheme();
  // Replaces the whole built-in theme, so it has to come before the palette colours are set.
  // Fields not set below keep the base theme's values.
  if (auto it = terminalThemes.find(baseName); it != terminalThemes.end() && it->second) t = *it->second;
  theme::Palette p = workspacePalette(dark);
  t.Foreground = p.TextPrimary;
  t.Background = p.Island;
  t.Cursor = p.Accent;
  t.CursorText = p.Island;
  t.Selection = theme::Mix(p.Island, p.Accent, 0.25f);
  t.SelectionText = p.TextPrimary;
  return t;
}

// The light theme goes first in the pair, the dark one second.
widgets::ThemePair Controller::buildTerminalThemes() const { return {terminalTheme(false), terminalTheme(true)}; }

widgets::TerminalFont Controller::terminalFont() const {
  widgets::TerminalFont f;
  // The custom monospace face leads the stack when the user asked for it.
  f.Family = Desk ? Desk->resolvedCustomFonts.TerminalFamily(Prefs.CustomFonts.UseMonoInTerm)
                  : std::string(theme::kTerminalStack);
  f.Size = Prefs.TermFontSize;
  f.Weight = 0;
  f.Features = {"tnum"};
  f.CellWidth = 1.0f;
  f.LineHeight = 1.35f;
  f.Thicken = false;
  return f;
}

std::vector<std::shared_ptr<widgets::Terminal>> Controller::workspaceTerminals() const {
  std::vector<std::shared_ptr<widgets::Terminal>> out;
  for (const auto& tab : Sessions) {
    // A tab with a pane tree contributes only the terminals of its leaves; its own Term is read
    // only when there is no tree.
    if (tab->RootPane) {
      for (auto* leaf : tab->RootPane->AllLeaves()) {
        if (leaf->Term) out.push_back(leaf->Term);
      }
    } else if (tab->Term) {
      out.push_back(tab->Term);
    }
  }
  return out;
}

void Controller::applyTerminalAppearance(const std::vector<std::shared_ptr<widgets::Terminal>>& terms) {
  // Themes and font are built once and given to every terminal in the list, so they all get the
  // same values.
  auto themes = buildTerminalThemes();
  auto font = terminalFont();
  for (const auto& t : terms) {
    if (!t) continue;
    t->SetThemes(themes);
    t->SetFont(font);
    t->SetMinContrast(Prefs.TermMinContrast);
  }
}

void Controller::ApplyTerminalPreferences() {
  applyTerminalAppearance(workspaceTerminals());
  if (Win) Win->Invalidate();
  SavePrefsAsync();
}

void Controller::SetTerminalFontSize(float size) {
  // Clamping comes before the comparison, so zooming further at a limit returns early without a
  // save or redraw.
  size = clampTerminalFontSize(size);
  if (size == Prefs.TermFontSize) return;
  Prefs.TermFontSize = size;
  // terminalFont reads the size from Prefs, so the new value must be stored before this call.
  auto font = terminalFont();
  for (const auto& t : workspaceTerminals()) t->SetFont(font);
  SavePrefsAsync();
  if (Win) Win->Invalidate();
  // Popped-out tabs have windows of their own, which invalidating the main window does not cover.
  for (const auto& tab : Sessions) {
    if (tab->DetachedWin && !tab->DetachedWin->Destroyed()) tab->DetachedWin->Invalidate();
  }
}

bool Controller::zoomTerminalFont(int steps, bool reset) {
  // A reset ignores steps. Otherwise each step is one size unit: from 12.5, -2 asks for 10.5,
  // which SetTerminalFontSize then clamps.
  SetTerminalFontSize(reset ? 12.5f : Prefs.TermFontSize + float(steps));
  return true;
}

}  // namespace workspace
