// Window appearance: the native material and background colour of every
// workspace window, the colour scheme, and the titles the privacy mask
// changes. This system has no native window materials, so the material is
// always the empty name and the background the opaque chassis colour.
#include <cstdio>

#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/workspace/window_appearance.h"

namespace workspace {

// Visits the main window first, then the popped-out ones, passing over null tabs and tabs without
// a live window. `op` runs while Sessions is being iterated, so it must not add or remove
// sessions.
void forWorkspaceWindows(Controller& c, const std::function<void(Window&)>& op) {
  if (c.Win && !c.Win->Destroyed()) op(*c.Win);
  for (const auto& t : c.Sessions) {
    if (t && t->DetachedWin && !t->DetachedWin->Destroyed()) op(*t->DetachedWin);
  }
}

std::string ResolvedVibrancy(const Controller& c) {
  if (c.reduceTransparency) return {};
  return theme::ResolveVibrancy(backdropConfig(c).Mode, theme::backdropPlatform());
}

std::string BackgroundColor(const Controller& c) {
  if (!ResolvedVibrancy(c).empty()) return "#00000000";
  const theme::Color ch = c.workspacePalette(c.isDark()).Chassis;
  // Eight bytes hold "#", six hex digits and the terminator: 18, 52, 86 gives "#123456". Alpha is
  // left out because this colour is opaque.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", ch.R, ch.G, ch.B);
  return buf;
}

void updateWindowAppearance(Controller& c) {
  // Worked out once before the loop, so every window gets the same pair.
  const std::string colour = BackgroundColor(c), material = ResolvedVibrancy(c);
  forWorkspaceWindows(c, [&](Window& w) {
    w.SetMaterial(material);
    w.SetBackgroundColor(colour);
    w.Invalidate();
  });
}

void setWorkspaceScheme(Controller& c, const std::string& scheme) {
  // The same scheme with a custom accent still goes on, since the accent has to be dropped.
  if (scheme == c.Prefs.ColorScheme && c.Prefs.AccentColor.A == 0) return;
  c.Prefs.ColorScheme = scheme;
  c.Prefs.AccentColor = {};  // choosing a scheme drops a custom accent
  // Runs after both preferences are stored, because the steps from here on work from the stored
  // values.
  c.ApplyTerminalPreferences();
  updateWindowAppearance(c);
}

bool backdropActive(const Controller& c) {
  if (c.reduceTransparency) return false;
  const theme::BackdropConfig cfg = backdropConfig(c);
  // Wallpaper mode without a chosen image does not count as a backdrop, so the surfaces stay
  // opaque.
  return (cfg.Mode == "wallpaper" && !cfg.WallpaperPath.empty()) ||
         theme::IsWindowBlur(cfg.Mode, theme::backdropPlatform());
}

theme::Color terminalSurface(const Controller& c, bool dark) {
  theme::Color bg = c.terminalTheme(dark).Background;
  bg.A = backdropActive(c) ? theme::surfaceAlpha(backdropConfig(c).TerminalOpacity) : 255;
  return bg;
}

void retitleSessionWindows(Controller& c) {
  for (const auto& t : c.Sessions) {
    if (!t || !t->DetachedWin || t->DetachedWin->Destroyed()) continue;
    t->DetachedWin->SetTitle("Velmora · " + displaySessionName(t->ConnCfg, t->Title, c.PrivacyMask));
    t->DetachedWin->Invalidate();
  }
}

void SetDarkMode(Controller& c, bool followSystem, bool dark) {
  // While following the system `dark` is ignored: a call with (true, true) changes nothing if
  // following is already on, and the stored explicit choice survives for later.
  if (c.Prefs.FollowSystemTheme == followSystem && (followSystem || c.Prefs.Dark == dark)) return;
  c.Prefs.FollowSystemTheme = followSystem;
  if (!followSystem) c.Prefs.Dark = dark;
  c.applyTerminalAppearance(c.workspaceTerminals());
  updateWindowAppearance(c);
  c.SavePrefsAsync();
}

void SetPrivacyMask(Controller& c, bool on) {
  if (c.PrivacyMask == on) return;
  c.PrivacyMask = on;
  c.Prefs.PrivacyMask = on;
  // The main window keeps its title and only needs a redraw; retitleSessionWindows covers
  // popped-out windows alone.
  if (c.Win && !c.Win->Destroyed()) c.Win->Invalidate();
  retitleSessionWindows(c);  // and redraws them
  c.SavePrefsAsync();
}

}  // namespace workspace
