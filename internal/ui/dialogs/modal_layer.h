// The modal layer: every dialog of the main window, drawn once per frame in
// a fixed order so that a later dialog lies above an earlier one, and the
// dialogs a tab's own window draws for its tab. It keeps no state: each
// dialog is drawn while the Controller field that opens it is set.
#pragma once

#include <string>
#include <vector>

#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/controller.h"

namespace workspace {

// True when the tab is none, has no window of its own, or that window was
// destroyed: its questions are then the main window's.
bool tabUsesMainWindow(const SessionTabPtr& tab);

// The main window's dialogs, the last thing its view draws. Clears
// `mcpPageVisible` in every frame without the settings dialog.
void renderAllModals(Controller& c, Frame& f, const theme::Palette& p);
// The dialogs of `tab`'s own window, after its toasts.
void renderTabWindowModals(Controller& c, Frame& f, const theme::Palette& p, const SessionTabPtr& tab);

// Fills the hooks of the dialogs this package serves (the pop-out window's
// dialogs, the permissions dialog's opener).
void InstallDialogHooks(Controller& c);

}  // namespace workspace
