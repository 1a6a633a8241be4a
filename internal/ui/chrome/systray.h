// The workspace's life outside the main window's content: the tray icon and
// its menu, quitting, and the main window's close guard. UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/tray.h"

namespace workspace {

class Controller;
class Window;

// Creates the tray icon (RGBA pixels, `iconSize` square); without a tray on
// the desktop the workspace runs without one. `busAddress` empty: the
// session bus.
void InitSystemTray(Controller& c, std::vector<std::uint8_t> iconRGBA, int iconSize,
                    const std::string& busAddress = "");
// Puts the current tooltip and menu into the tray; nothing without a tray.
void RefreshTrayMenu(Controller& c);
// Refreshes the tray when what it shows has changed since the last refresh
// (called once per frame of the main window).
void RefreshTrayIfChanged(Controller& c);

std::string trayTooltip(Controller& c);
std::vector<platform::TrayMenuItem> buildTrayMenu(Controller& c);

// Running and queued transfers of every tab.
int runningTransfersAll(Controller& c);
// The first tab, in tab order, whose editor holds unsaved changes, and the
// editor's display name.
std::pair<bool, std::string> anyUnsavedEditor(Controller& c);

// Quits, after a confirmation when transfers run or an editor is unsaved.
void RequestQuitApplication(Controller& c);
// Sets Quitting, shuts the Controller down and ends the main loop.
void quitApplication(Controller& c);
// Shows, restores and focuses the main window.
void ShowMainWindow(Controller& c);
// Installs the main window's close guard.
void AttachMainWindowGuards(Controller& c, const std::shared_ptr<Window>& win);
// The main window's close request: true lets the window close.
bool mainWindowCloseRequested(Controller& c);

}  // namespace workspace
