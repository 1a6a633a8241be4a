// Keeping every workspace window (the main window and each popped-out
// session window) in step with the appearance preferences.
#pragma once

#include <functional>
#include <string>

#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/window.h"

namespace workspace {

class Controller;

// Runs `op` on the main window and every session window still alive.
void forWorkspaceWindows(Controller& c, const std::function<void(Window&)>& op);
// The native material for the current settings: empty where there is none.
std::string ResolvedVibrancy(const Controller& c);
// "#rrggbb" of the chassis colour, or "#00000000" under a material.
std::string BackgroundColor(const Controller& c);
// Sets material and background colour on every workspace window.
void updateWindowAppearance(Controller& c);
// Stores the colour scheme, dropping a custom accent, and re-applies it.
void setWorkspaceScheme(Controller& c, const std::string& scheme);
// Whether a backdrop shows through the surfaces: a native material or a
// wallpaper, unless the system asks for less transparency.
bool backdropActive(const Controller& c);
// The terminal area's background: the selected terminal theme's colour,
// at TerminalOpacity while a backdrop shows.
theme::Color terminalSurface(const Controller& c, bool dark);
// "Velmora · " and the (masked) connection name on every session window.
void retitleSessionWindows(Controller& c);
// The interface theme: follow the system, or the explicit darkness. Nothing
// when neither flag changes; else stores them, re-applies the appearance and
// queues the preferences write.
void SetDarkMode(Controller& c, bool followSystem, bool dark);
// The privacy mask: stores it, redraws and re-titles the windows, queues the
// preferences write; nothing when unchanged.
void SetPrivacyMask(Controller& c, bool on);

}  // namespace workspace
