// The pieces of the session stage other regions draw too: the headers, the
// terminal / files / editor switch and the find strip.
#pragma once

#include <imgui.h>

#include <memory>

#include "internal/ui/theme/palette.h"
#include "internal/ui/widgets/terminal/terminal.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

class Controller;

// The session stage's own state (`stageState(c)`).
struct StageState {
  // The find strip is open.
  bool TermFindOpen = false;
  // The file sheet's width docked right and its height docked at the bottom.
  float RightSplitWidth = 476;
  float BottomDockHeight = 248;
};
// Made on first use (UI thread).
StageState& stageState(Controller& c);

// Each draws at `a` across `width` and returns the height it used.
float renderFocusHeader(Controller& c, Frame& f, const SessionTabPtr& s, const theme::Palette& p, ImVec2 a,
                        float width);
float renderSessionHeader(Controller& c, Frame& f, const SessionTabPtr& s, bool popOut, const theme::Palette& p,
                          ImVec2 a, float width);
float renderCompactSessionHeader(Controller& c, Frame& f, const SessionTabPtr& s, bool popOut, const theme::Palette& p,
                                 ImVec2 a, float width);
// The terminal / files / editor switch at `a`; `width` > 0 stretches it
// (narrow layout). Returns its size.
ImVec2 renderSessionModes(Controller& c, Frame& f, const SessionTabPtr& s, const theme::Palette& p, ImVec2 a,
                          float width);
// The focus-mode button (nothing for a tab shown in its own window); returns
// the width used.
float renderFocusButton(Controller& c, Frame& f, const SessionTabPtr& s, const theme::Palette& p, ImVec2 a);
// The find strip over the tab's primary terminal; returns the height used.
float renderTermFindStrip(Controller& c, Frame& f, const std::shared_ptr<widgets::Terminal>& term,
                          const theme::Palette& p, ImVec2 a, float width);

// The find strip's actions on the primary terminal (they also keep
// TermFindStatus current).
void termFindQueryChanged(Controller& c, const std::shared_ptr<widgets::Terminal>& term);
void termFindNext(Controller& c, const std::shared_ptr<widgets::Terminal>& term);
// Ends the search and closes the strip.
void termFindClose(Controller& c, const std::shared_ptr<widgets::Terminal>& term);
// Opens the strip, or closes it and ends the search of the tab's primary
// terminal (the header's button; also what Ctrl+F should do).
void toggleTermFind(Controller& c, const SessionTabPtr& s);

// Takes a popped-out tab back into the main window and shows it there.
void dockBackSession(Controller& c, const SessionTabPtr& s);

// The session stage of tab `s` in [a, b]; `popOut`: drawn in the tab's own
// window (its capsule then sends to the tab).
void renderSessionIsland(Controller& c, Frame& f, const SessionTabPtr& s, const theme::Palette& p, ImVec2 a, ImVec2 b,
                         bool popOut = false);
void renderDetachedPlaceholderIsland(Controller& c, Frame& f, const SessionTabPtr& s, const theme::Palette& p, ImVec2 a,
                                     ImVec2 b);

}  // namespace workspace
