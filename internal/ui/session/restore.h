// Reopening the tabs of the last workspace snapshot at start: local tabs get
// their panes back in the saved directory, SSH tabs are dialled again.
#pragma once

#include <string>

#include "internal/core/context.h"

namespace workspace {

class Controller;

// Starts the restore (UI thread) and returns a signal that ends once the
// restore has finished: restored, nothing stored, failed or cut short by Close.
core::Context RestoreWorkspaceTabs(Controller& c);

// The first of `wanted` and `fallback` that names an existing directory,
// else the home directory (empty when unknown).
std::string restoreLocalDirectory(const std::string& wanted, const std::string& fallback);
// A saved pane count clamped to 1..4.
int restoredPaneCount(long long count);
// A saved remote directory, or empty when it holds control characters or
// starts with "-" (it is handed to the remote shell).
std::string safeSnapshotRemoteDir(const std::string& dir);

}  // namespace workspace
