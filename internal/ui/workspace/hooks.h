// Entry points between features. A feature fills the hooks it serves when it
// is installed; a caller whose hook is still empty does only its own part of
// the click (the feature is not there yet, or a test left it out).
#pragma once

#include <functional>
#include <string>

#include <imgui.h>

#include "internal/core/records.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/filechooser.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

struct FeatureHooks {
  // ---- forward rules ----
  // The running flag of a forward rule (port-forward manager statistics).
  std::function<bool(const std::string& ruleID)> ruleRunning;
  // Starts or stops a forward rule (not called while it is connecting).
  std::function<void(const core::PortForwardRule&)> toggleRule;

  // ---- session windows ----
  // Moves a tab into its own window, and back.
  std::function<void(const SessionTabPtr&)> popOut;
  std::function<void(const SessionTabPtr&)> dockBack;
  // The performance dock of a tab (session sidebar, navigation sheet),
  // `width` wide: with `bottom` at or above 0 it ends there, otherwise it
  // starts at `min`. Returns the height it took.
  std::function<float(Frame&, const SessionTabPtr&, const theme::Palette&, ImVec2 min, float width, float bottom)>
      sessionDock;

  // ---- transfers and sync ----
  // The transfer popover, anchored under [min, max] of the transfer button.
  std::function<void(Frame&, ImVec2 min, ImVec2 max, const theme::Palette&)> transferPopover;
  // Opens the sync conflict dialog.
  std::function<void()> openSyncConflicts;

  // ---- host directory dialogs ----
  std::function<void()> newHost;
  std::function<void(const core::Connection&)> editHost;
  std::function<void()> newFolder;

  // ---- file chooser ----
  // Asks the user for files or folders; `done` runs on the UI thread.
  std::function<void(const FileChooserRequest&, FileChooserDone done)> chooseFiles;
};

}  // namespace workspace
