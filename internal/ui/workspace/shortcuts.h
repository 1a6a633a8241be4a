// The window's keyboard shortcuts as a table, and who gets a shortcut's key
// while a terminal has the keyboard: the window when the shortcut does
// something there and the user left it to the window; otherwise the
// terminal, which sends the key to the shell as xterm would.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace workspace {

class Controller;
struct AppPreferences;

enum class WindowShortcut {
  None,
  Palette,       // Ctrl+K
  Snippets,      // Ctrl+J
  Copilot,       // Ctrl+Shift+A
  AIInline,      // Ctrl+I
  Tray,          // Ctrl+B
  LocalShell,    // Ctrl+T
  NewHost,       // Ctrl+N
  Settings,      // Ctrl+,
  Find,          // Ctrl+F
  Save,          // Ctrl+S
  SplitSide,     // Ctrl+Shift+D
  SplitStacked,  // Ctrl+Shift+E
  PaneZoom,      // Ctrl+Shift+Enter
  PopOut,        // Ctrl+Shift+N
  FocusMode,     // Ctrl+Shift+Z
};

// The shortcut a key press (SDL scan code and modifiers) fires, if any.
WindowShortcut ShortcutOfKey(int scancode, bool ctrl, bool shift, bool alt);
// Its keys as the user reads them ("Ctrl+B").
std::string_view ShortcutKeys(WindowShortcut s);
// The shortcuts whose keys the user may give to the terminal instead, in
// the order the settings list them (Ctrl with a letter: keys shells and
// full-screen programs use).
std::span<const WindowShortcut> ShortcutsForTerminal();
// Whether the preferences give the shortcut's key to a focused terminal.
bool ShortcutKeyToTerminal(const AppPreferences& prefs, WindowShortcut s);
void SetShortcutKeyToTerminal(AppPreferences& prefs, WindowShortcut s, bool toTerminal);

// Whether the shortcut does something in the window's present state (the
// conditions of the shortcut table), `narrow` being the compact layout.
bool ShortcutApplies(const Controller& c, WindowShortcut s, bool narrow);
// Whether the shortcut's keys were pressed in this frame (held keys repeat
// only with `repeat`), not counting a key given to a terminal that has the
// keyboard (`terminalHasKeyboard`).
bool ShortcutPressed(const Controller& c, WindowShortcut s, bool repeat, bool terminalHasKeyboard);
// Whether the window keeps a key pressed while a terminal of the active
// session has the keyboard; false: the terminal gets it.
bool WindowKeepsTerminalKey(const Controller& c, int scancode, bool ctrl, bool shift, bool alt);

}  // namespace workspace
