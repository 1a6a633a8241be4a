/*
 * One constant table ties each shortcut to a scan code, a Shift state and a printed name, and the
 * lookups by key, by name and by frame input all scan it. The printed names are also the stored
 * form of the preference that hands keys to the terminal, so reading and writing that preference
 * go through the same table. For a key pressed in a terminal, WindowKeepsTerminalKey chains the
 * key lookup, the preference and ShortcutApplies. Preferences and controller state are read afresh
 * on each call.
 */
#include "internal/ui/workspace/shortcuts.h"

#include <SDL_scancode.h>

#include <algorithm>
#include <array>

#include "internal/ui/kit/primitives.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/prefs.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

namespace {

struct keyOf {
  WindowShortcut s;
  int scancode;
  bool shift;
  // Must not contain a space, because ShortcutKeyToTerminal splits the stored list at spaces.
  // Renaming a key here also orphans the old name in saved preferences.
  std::string_view name;
};

// Ctrl is implied in each row and Shift must match exactly, which lets N serve twice: Ctrl+N is
// NewHost, Ctrl+Shift+N is PopOut.
constexpr std::array<keyOf, 15> kKeys = {{
    {WindowShortcut::Palette, SDL_SCANCODE_K, false, "Ctrl+K"},
    {WindowShortcut::Snippets, SDL_SCANCODE_J, false, "Ctrl+J"},
    {WindowShortcut::Copilot, SDL_SCANCODE_A, true, "Ctrl+Shift+A"},
    {WindowShortcut::AIInline, SDL_SCANCODE_I, false, "Ctrl+I"},
    {WindowShortcut::Tray, SDL_SCANCODE_B, false, "Ctrl+B"},
    {WindowShortcut::LocalShell, SDL_SCANCODE_T, false, "Ctrl+T"},
    {WindowShortcut::NewHost, SDL_SCANCODE_N, false, "Ctrl+N"},
    {WindowShortcut::Settings, SDL_SCANCODE_COMMA, false, "Ctrl+,"},
    {WindowShortcut::Find, SDL_SCANCODE_F, false, "Ctrl+F"},
    {WindowShortcut::Save, SDL_SCANCODE_S, false, "Ctrl+S"},
    {WindowShortcut::SplitSide, SDL_SCANCODE_D, true, "Ctrl+Shift+D"},
    {WindowShortcut::SplitStacked, SDL_SCANCODE_E, true, "Ctrl+Shift+E"},
    {WindowShortcut::PaneZoom, SDL_SCANCODE_RETURN, true, "Ctrl+Shift+Enter"},
    {WindowShortcut::PopOut, SDL_SCANCODE_N, true, "Ctrl+Shift+N"},
    {WindowShortcut::FocusMode, SDL_SCANCODE_Z, true, "Ctrl+Shift+Z"},
}};

// The order here is also the order in which SetShortcutKeyToTerminal writes the names.
constexpr std::array<WindowShortcut, 7> kForTerminal = {
    WindowShortcut::Palette, WindowShortcut::Snippets, WindowShortcut::AIInline, WindowShortcut::Tray,
    WindowShortcut::LocalShell, WindowShortcut::NewHost, WindowShortcut::Find,
};

}  // namespace

WindowShortcut ShortcutOfKey(int scancode, bool ctrl, bool shift, bool alt) {
  if (!ctrl || alt) return WindowShortcut::None;
  for (const auto& k : kKeys) {
    if (k.scancode == scancode && k.shift == shift) return k.s;
  }
  return WindowShortcut::None;
}

std::string_view ShortcutKeys(WindowShortcut s) {
  for (const auto& k : kKeys) {
    if (k.s == s) return k.name;
  }
  return {};
}

std::span<const WindowShortcut> ShortcutsForTerminal() { return kForTerminal; }

// The preference holds the keys given to the terminal, as ShortcutKeys
// names them, separated by spaces.
bool ShortcutKeyToTerminal(const AppPreferences& prefs, WindowShortcut s) {
  // This gate makes the window keep every other shortcut even if the stored text names it:
  // "Ctrl+S" in the list has no effect.
  if (std::find(kForTerminal.begin(), kForTerminal.end(), s) == kForTerminal.end()) return false;
  const std::string_view name = ShortcutKeys(s);
  std::string_view list = prefs.TermShortcutKeys;
  while (!list.empty()) {
    // Without a further space find returns npos, so the minimum makes the rest of the text the
    // last name. For "Ctrl+K Ctrl+B" the first pass compares six characters and drops seven, and
    // the second compares the remaining six.
    const std::size_t end = std::min(list.find(' '), list.size());
    if (list.substr(0, end) == name) return true;
    // The last name has no space after it, and remove_prefix past the end is undefined, hence the
    // clamp.
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return false;
}

void SetShortcutKeyToTerminal(AppPreferences& prefs, WindowShortcut s, bool toTerminal) {
  // The list is rebuilt in a separate string because ShortcutKeyToTerminal still reads the old one
  // during the loop. Unknown and duplicate names drop out: turning Find on in "Ctrl+B Ctrl+K"
  // gives "Ctrl+K Ctrl+B Ctrl+F".
  std::string out;
  for (WindowShortcut k : kForTerminal) {
    const bool on = k == s ? toTerminal : ShortcutKeyToTerminal(prefs, k);
    if (!on) continue;
    if (!out.empty()) out += ' ';
    out += ShortcutKeys(k);
  }
  prefs.TermShortcutKeys = std::move(out);
}

bool ShortcutApplies(const Controller& c, WindowShortcut s, bool narrow) {
  const SessionTabPtr sess = c.ActiveSession();
  const bool main = sess && inMainWindow(sess);
  switch (s) {
    case WindowShortcut::None: return false;
    case WindowShortcut::Palette: return c.Hooks.commandPalette != nullptr;
    case WindowShortcut::Snippets:
    case WindowShortcut::Copilot:
    case WindowShortcut::LocalShell:
    case WindowShortcut::NewHost:
    case WindowShortcut::Settings: return true;
    case WindowShortcut::AIInline: return sess && !c.SettingsOpen;
    // Focus mode blocks the tray only for a session in the main window; with no session active the
    // shortcut still works.
    case WindowShortcut::Tray: return !(c.FocusMode && main);
    // The same stage-mode rule as findStrip in planSessionStage; the two must change together.
    case WindowShortcut::Find: return sess && (c.StageMode == 0 || (c.StageMode == 1 && !narrow));
    // The editor's own view makes sure a file is open.
    case WindowShortcut::Save: return sess && c.StageMode == 2 && sess->Files != nullptr;
    case WindowShortcut::SplitSide:
    case WindowShortcut::SplitStacked:
    case WindowShortcut::PaneZoom: return main;
    case WindowShortcut::PopOut: return main && c.Hooks.popOut != nullptr;
    case WindowShortcut::FocusMode: return main;
  }
  return false;
}

bool ShortcutPressed(const Controller& c, WindowShortcut s, bool repeat, bool terminalHasKeyboard) {
  for (const auto& k : kKeys) {
    if (k.s != s) continue;
    // The input helper follows the row's Shift flag, and shortcuts are unique in the table, so a
    // miss ends the search.
    if (!(k.shift ? ctrlShiftKey(k.scancode, repeat) : ctrlKey(k.scancode, repeat))) return false;
    return !(terminalHasKeyboard && ShortcutKeyToTerminal(c.Prefs, s));
  }
  return false;
}

bool WindowKeepsTerminalKey(const Controller& c, int scancode, bool ctrl, bool shift, bool alt) {
  const WindowShortcut s = ShortcutOfKey(scancode, ctrl, shift, alt);
  // A key that is no shortcut, or that the user gave away, goes to the terminal before the window
  // state is looked at. A shortcut that does not apply goes there too, such as Ctrl+F in stage
  // mode 2.
  if (s == WindowShortcut::None || ShortcutKeyToTerminal(c.Prefs, s)) return false;
  return ShortcutApplies(c, s, c.NarrowLayout);
}

}  // namespace workspace
