// The pane tree of a session tab: leaves hold a terminal (and a remote
// tab's PTY), branches split their area along an axis. UI thread only.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/core/error.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

class Controller;

inline constexpr int kMaxPanes = 4;

std::unique_ptr<PaneNode> NewLeafPane(const std::string& id, std::shared_ptr<widgets::Terminal> term,
                                      std::shared_ptr<ssh::PTYConn> pty);
// Turns the leaf `id` into a branch in place: the old leaf (same id, terminal
// and PTY) first, `leaf` second. False when either is none or `id` is no leaf.
bool SplitLeaf(PaneNode* root, const std::string& id, SplitAxis axis, std::unique_ptr<PaneNode> leaf);
// Removes leaf `id` from the subtree `node`: returns the subtree that replaces
// it and the removed leaf (none when not found).
std::pair<std::unique_ptr<PaneNode>, std::unique_ptr<PaneNode>> removeLeafNode(std::unique_ptr<PaneNode> node,
                                                                               const std::string& id);
// Adds one more pane to a tree being rebuilt: 2, 3 and 4 panes form a fixed
// arrangement (side by side, then the first column stacked, then the second).
void addRestoredPane(PaneNode* root, std::unique_ptr<PaneNode> pane);
// Creates `count` (clamped to 1..4) local shell panes in `dir` for the tab.
core::Status prepareLocalPanes(SessionTab& tab, const std::string& dir, int count, widgets::TerminalOptions opts);

// ---- the panes of a tab ----
// Splits the tab's active pane: a local shell at once, a remote tab's second
// PTY off the UI thread.
void SplitSessionPane(Controller& c, const SessionTabPtr& tab, SplitAxis axis);
// Puts a finished split pane into the tab at `sourceID`. Refused (and the
// pane's terminal and PTY closed) when the tab was closed meanwhile, its
// tree or source pane is gone, or it already has four panes.
bool installSplitPane(Controller& c, const SessionTabPtr& tab, const std::string& sourceID, SplitAxis axis,
                      std::unique_ptr<PaneNode> leaf);
void TogglePaneZoom(Controller& c, const SessionTabPtr& tab);
void ClosePaneInTab(Controller& c, const SessionTabPtr& tab, const std::string& paneID);
// Draws the tab's panes into [a, b] of the frame.
void renderPaneTree(Controller& c, Frame& f, const SessionTabPtr& tab, const theme::Palette& p, ImVec2 a, ImVec2 b);

}  // namespace workspace
