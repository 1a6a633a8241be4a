// Session tabs and their split-pane trees. Every field belongs to the UI
// thread; background work reaches a tab only through PostTabUI.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/records.h"
#include "internal/core/telemetry.h"
#include "internal/ui/widgets/terminal/terminal.h"

namespace ssh {
class PTYConn;
}

namespace workspace {

class Window;
// The SSH dial and live connection of a remote tab (dial_worker.h).
struct TabDial;
// The file panes and the editor of a tab (files/files.h).
struct TabFiles;
// The manual-refresh queue of a tab's metrics loop (telemetry.h).
struct MetricsRefresh;

enum class SessionState { Connecting, Connected, Disconnected };

enum class SplitAxis { SideBySide, Stacked };

struct PaneNode {
  std::string ID;
  bool IsSplit = false;
  SplitAxis Axis = SplitAxis::SideBySide;
  float Pct = 50;
  std::unique_ptr<PaneNode> Left, Right;
  // A leaf's terminal and, in a remote tab, the PTY channel feeding it.
  std::shared_ptr<widgets::Terminal> Term;
  std::shared_ptr<ssh::PTYConn> PTY;

  // The leaves, left subtree first.
  std::vector<PaneNode*> AllLeaves();
  int LeafCount() const;
  // The leaf with `id` (branches never match), first child searched first.
  PaneNode* FindLeaf(const std::string& id);
};

struct SessionTab {
  std::string ID;
  // The stage view (terminal, files, editor) this tab shows while another
  // tab is active; the Controller's StageMode is the active tab's.
  int StageMode = 1;
  std::string Title;
  bool IsLocal = false;
  core::Connection ConnCfg;
  SessionState State = SessionState::Connecting;
  float ConnectProgress = 0;
  std::string StepText;
  std::string ErrorMsg;
  std::string RTTText;
  bool InBroadcast = false;
  core::CancelFunc CancelDial;
  bool TabMenuOpen = false;
  bool closeWithWindow = false;
  int restorePanes = 0;
  std::unique_ptr<PaneNode> RootPane;
  std::string ActivePaneID;
  std::string ZoomedPaneID;
  std::string RemoteCWD;
  std::string LocalCWD;
  // The active pane's terminal (or the only one); PTY of the first pane.
  std::shared_ptr<widgets::Terminal> Term;
  std::shared_ptr<ssh::PTYConn> PTY;
  // Opens one more PTY on the tab's SSH connection (cols, rows, directory);
  // set by the dial once the session is live, empty otherwise.
  std::function<core::Result<std::shared_ptr<ssh::PTYConn>>(int, int, const std::string&)> OpenPTY;
  // A remote clipboard read waiting for the user's answer.
  widgets::ClipboardRequestPtr ClipboardReq;
  std::shared_ptr<Window> DetachedWin;
  // Closed (cancelled) to stop the tab's background loops.
  core::Context StopBg;
  core::CancelFunc StopBgCancel;
  // The SSH side of a remote tab: dial context, chain, file service.
  std::shared_ptr<TabDial> Dial;
  // The file panes and the editor.
  std::shared_ptr<TabFiles> Files;
  // ---- Telemetry ----
  // The newest sample of the tab's host (UpdatedAt 0 until the first).
  core::HostMetricsSnapshot Metrics;
  // The refresh queue of the tab's current metrics loop; its identity tells
  // a result of the current loop from one of a replaced loop. None while
  // the tab has no loop.
  std::shared_ptr<MetricsRefresh> metricRefresh;
  // A manual refresh is in flight.
  bool RefreshingVitals = false;
  // The remote path bar is being edited (the directory follower waits).
  bool PathEditMode = false;

  // The active leaf (the first one when ActivePaneID is empty or stale, whose
  // id is then written back); none without a tree.
  PaneNode* ActiveLeaf();
  // The terminal keyboard-driven features address.
  std::shared_ptr<widgets::Terminal> PrimaryTerminal();
};

// Tabs are shared so that a closure posted for a tab keeps it alive; only the
// UI thread reads or writes their fields.
using SessionTabPtr = std::shared_ptr<SessionTab>;

// A new local shell tab ("本机终端", connected, out of the broadcast set)
// whose background work stops with `parent`; its panes are not made yet.
// Whether the tab is shown in the main window (not popped out).
bool inMainWindow(const SessionTabPtr& s);
// Ends the terminals and PTYs of a pane or of every leaf of a tree.
void closeLeafResources(PaneNode* leaf);
void closeTreeResources(PaneNode* root);
SessionTabPtr newLocalSessionTab(const core::Context& parent);

}  // namespace workspace
