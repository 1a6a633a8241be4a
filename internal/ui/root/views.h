// The regions of the main window the root view routes between, and the
// small helpers they share.
#pragma once

#include <string>

#include "internal/core/records.h"
#include "internal/ui/theme/icons.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

class Controller;

// Connects the features to each other through the Controller's hooks; run
// once after NewController.
void InstallFeatures(Controller& c);

// The root view: declares the whole main window for this frame.
void View(Controller& c, Frame& f);

// The content of a tab's own window: the wallpaper and backdrop as in the
// main window, the island holding the tab's stage, and the tab's dialogs.
void DetachedWindowContent(Controller& c, Frame& f, const SessionTabPtr& tab, const theme::Palette& pal);

// ---- hub stage (host directory, keys, forwards) ----
void renderHubIsland(Controller& c, Frame& f, const theme::Palette& p, ImVec2 a, ImVec2 b);

}  // namespace workspace
