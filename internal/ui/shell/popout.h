// Session tabs in windows of their own (pop-out windows): moving a tab out,
// the window's per-frame view and close guard, and docking it back.
#pragma once

#include <functional>
#include <memory>

#include "internal/ui/kit/frame.h"
#include "internal/ui/shell/app.h"
#include "internal/ui/workspace/session.h"
#include "internal/ui/workspace/window.h"

namespace workspace {

class Controller;

// Makes a window beside the main one (App::OpenWindow, or a test's stand-in).
using WindowFactory = std::function<std::shared_ptr<Window>(const WindowOptions&, std::function<void(Frame&)> view,
                                                            std::function<void()> onClosed)>;

// Fills the Controller's pop-out and dock-back hooks.
void InstallPopOutWindows(Controller& c, WindowFactory factory);

// Moves a tab into its own window, or raises the window it already has.
void PopOutSessionWindow(Controller& c, const WindowFactory& factory, const SessionTabPtr& tab);
// Closes the tab's own window and shows the tab in the main window.
void DockBackSession(Controller& c, const SessionTabPtr& tab);
// The per-frame view of a tab's own window.
void renderDetachedWindowView(Controller& c, Frame& f, const SessionTabPtr& tab);

}  // namespace workspace
