// The regions of the main window the root view routes between, and the
// small helpers they share.
#pragma once

#include <string>

#include "internal/core/records.h"
#include "internal/ui/theme/icons.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/frame.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

class Controller;

struct HubSectionInfo {
  const char* label;
  const theme::Icon* icon;
};
// The hub's sections: hosts, keys and credentials, port forwarding.
extern const HubSectionInfo kHubSections[3];

bool ctrlKey(int scancode, bool repeat);
bool ctrlShiftKey(int scancode, bool repeat);
// Whether the tab is shown in the main window (not popped out).
bool inMainWindow(const SessionTabPtr& s);
// "user@host:port" with the default port left out and IPv6 in brackets.
std::string endpointText(const core::Connection& c);
// Slide-in of a stage: offset and opacity from the time the key last changed.
ImVec2 slideOffset(Frame& f, const std::string& key, int dir, float* alpha);

// ---- hub stage (host directory, keys, forwards) ----
void renderHubIsland(Controller& c, Frame& f, const theme::Palette& p, ImVec2 a, ImVec2 b);
// The host editor, proxy and folder dialogs, when open.
void renderHostDialogs(Controller& c, Frame& f, const theme::Palette& p);

// ---- session stage ----
// `popOut`: drawn in the tab's own window (its capsule then sends to the tab).
void renderSessionIsland(Controller& c, Frame& f, const SessionTabPtr& s, const theme::Palette& p, ImVec2 a, ImVec2 b,
                         bool popOut = false);
void renderDetachedPlaceholderIsland(Controller& c, Frame& f, const SessionTabPtr& s, const theme::Palette& p,
                                     ImVec2 a, ImVec2 b);

// ---- side tray ----
void renderRecessedTray(Controller& c, Frame& f, const theme::Palette& p, ImVec2 a, ImVec2 b);

// ---- top bars and the small-window navigation sheet ----
void renderSeamlessTopBar(Controller& c, Frame& f, const theme::Palette& p, float h);
void renderCompactTopBar(Controller& c, Frame& f, const theme::Palette& p, bool& drawer, float h);
void renderCompactNavigation(Controller& c, Frame& f, const theme::Palette& p, bool& drawer);

}  // namespace workspace
