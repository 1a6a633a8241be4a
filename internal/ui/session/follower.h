// The terminal-directory follower of a connected SSH tab: every 450 ms it
// moves the tab's remote file pane to the directory the terminal reports as
// its current one (the shell's OSC 7 reports).
#pragma once

#include <chrono>
#include <string>

#include "internal/ui/workspace/controller.h"

namespace workspace {

inline constexpr std::chrono::milliseconds kFollowerTick{450};

// Starts the follower as a background task; it ends with the tab's
// background work or the Controller. Each tick is handled on the UI thread.
void runSessionOSCSyncLoop(Controller& c, const SessionTabPtr& tab);
// One tick, UI thread: navigates when the terminal's directory is absolute,
// new and the path bar is not being edited; `last` is the last directory
// followed. Returns whether it navigated. A closed tab does nothing.
bool followTerminalDirectory(Controller& c, const SessionTabPtr& tab, std::string& last);

}  // namespace workspace
