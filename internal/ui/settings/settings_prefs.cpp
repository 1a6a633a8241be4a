// What the terminal, general and data pages and the zoom row change: each
// setter stores its preference and queues the preferences write.
#include <mutex>

#include "internal/core/secret.h"
#include "internal/ui/settings/settings.h"
#include "internal/ui/workspace/window_appearance.h"

namespace workspace {

// The position in this list is what the terminal page's pills pass to setTerminalScheme, so ids
// and pill labels must keep the same order. Index 2 is TokyoNight here and "Tokyo Night" there.
const std::vector<std::string>& darkSchemeIDs() {
  static const std::vector<std::string> ids = {"workspace", "Catppuccin Mocha", "TokyoNight", "Rose Pine"};
  return ids;
}

const std::vector<std::string>& lightSchemeIDs() {
  static const std::vector<std::string> ids = {"workspace", "Catppuccin Latte", "iTerm2 Solarized Light"};
  return ids;
}

// The appearance page finds the current zoom by exact comparison with these floats, and its
// percent labels follow this order.
const std::vector<float>& zoomChoices() {
  static const std::vector<float> z = {0.9f, 1.0f, 1.1f, 1.25f};
  return z;
}

void setUIZoom(Controller& c, float zoom) {
  c.Prefs.UIZoom = zoom;
  updateWindowAppearance(c);
  c.SavePrefsAsync();
}

void setTerminalScheme(Controller& c, bool dark, int index) {
  const auto& ids = dark ? darkSchemeIDs() : lightSchemeIDs();
  // The two lists differ in length: index 3 is Rose Pine when dark, but out of range for the light
  // list, where it changes nothing.
  if (index < 0 || index >= int(ids.size())) return;
  (dark ? c.Prefs.TermDarkScheme : c.Prefs.TermLightScheme) = ids[std::size_t(index)];
  c.ApplyTerminalPreferences();
}

void toggleMinimizeToTray(Controller& c) {
  c.Prefs.MinimizeToTray = !c.Prefs.MinimizeToTray;
  c.SavePrefsAsync();
}

void toggleConfirmMultilinePaste(Controller& c) {
  c.Prefs.ConfirmMultilinePaste = !c.Prefs.ConfirmMultilinePaste;
  c.SavePrefsAsync();
}

void toggleShortcutKeyToTerminal(Controller& c, WindowShortcut s) {
  SetShortcutKeyToTerminal(c.Prefs, s, !ShortcutKeyToTerminal(c.Prefs, s));
  c.SavePrefsAsync();
}

void setKeepAwakeFromSettings(Controller& c, bool on) {
  {
    // Transfer workers read the flag under the transfer list's lock.
    std::lock_guard lock(c.Transfers->Mu);
    c.Prefs.KeepAwakeOnTransfer = on;
  }
  c.SavePrefsAsync();
}

void toggleRestoreTabs(Controller& c) {
  c.Prefs.RestoreTabsOnLaunch = !c.Prefs.RestoreTabsOnLaunch;
  c.SavePrefsAsync();
}

void openBackupDialog(Controller& c, bool restore) {
  // An installed hook replaces the built-in dialog, so BackupModal is then left untouched.
  if (c.Hooks.openBackup) {
    c.Hooks.openBackup(restore);
    return;
  }
  core::Wipe(c.BackupModal.Passphrase);  // a passphrase left from an earlier dialog
  // The reset has to follow the wipe, because assigning a fresh state drops the old passphrase
  // without promising to overwrite its bytes.
  c.BackupModal = BackupModalState{};
  c.BackupModal.Open = true;
  c.BackupModal.IsImport = restore;
}

}  // namespace workspace
