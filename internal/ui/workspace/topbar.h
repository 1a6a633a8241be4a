// The top bar with the tab strip and the side tray: the state they read that
// the controller core does not hold (the transfer queue, the sync summary,
// the host-list favourites filter and the entry points of features drawn
// elsewhere), and the decisions of both views as plain functions so that
// every click does the same thing whether it comes from a frame or a test.
//
// Everything here runs on the UI thread, except the transfer list, which the
// transfer workers update while holding TransfersMu.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "internal/core/records.h"
#include "internal/ui/theme/icons.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/workspace/session.h"

namespace workspace {

class Controller;
class Frame;

// One entry of the transfer queue.
struct TransferItem {
  std::string ID;
  std::string SessionID;
  std::string Name;
  // "queued", "running", "paused", "done", "failed" or "canceled".
  std::string Status;
  std::int64_t SpeedBps = 0;
};

// What the top bar shows of cloud sync.
struct SyncSettingsState {
  // Empty or "off": sync is off and the bar has no sync button.
  std::string Backend;
  bool SyncUnlocked = false;
  std::string LastSyncText;
  bool StatusIsError = false;
  int PendingChanges = 0;
  bool Syncing = false;
  int ConflictCount = 0;
  // Backend "dodiruvaz" only: whether an account is signed in.
  bool SignedIn = false;
};

struct TopBarState {
  // The transfer queue. Workers hold TransfersMu while they change it; the
  // shared pointer to this state is what they keep.
  std::mutex TransfersMu;
  std::vector<TransferItem> Transfers;

  SyncSettingsState SyncSettings;

  // Favourites-only filter of the host directory.
  bool OnlyFavorites = false;

  // Entry points of features drawn elsewhere; each is left empty until the
  // feature is there, and the bar then does only its own part of the click.
  // The running flag of a forward rule (port-forward manager statistics).
  std::function<bool(const std::string& ruleID)> ruleRunning;
  // Starts or stops a forward rule (not called while it is connecting).
  std::function<void(const core::PortForwardRule&)> toggleRule;
  // Moves a tab into its own window, and back.
  std::function<void(const SessionTabPtr&)> popOut;
  std::function<void(const SessionTabPtr&)> dockBack;
  // Opens the folder dialog for a new folder under `parentID`.
  std::function<void(const std::string& parentID)> newFolder;
  // The sync conflict dialog.
  std::function<void()> openSyncConflicts;
  // The transfer popover, anchored under [min, max] of the transfer button.
  std::function<void(Frame&, ImVec2 min, ImVec2 max, const theme::Palette&)> transferPopover;
  // The performance dock of a tab at the bottom of the session sidebar;
  // returns the height it took (drawn upward from `bottom`).
  std::function<float(Frame&, const SessionTabPtr&, const theme::Palette&, ImVec2 min, float width, float bottom)>
      sessionDock;
};

// The Controller's top-bar state, made on first use (UI thread).
TopBarState& topBarState(Controller& c);
std::shared_ptr<TopBarState> topBarStatePtr(Controller& c);

// ---- top bar ----

// Number of running or queued transfers and their summed speed in bytes per
// second, counted in one pass under TransfersMu.
std::pair<int, std::int64_t> transferSummary(Controller& c);

// Whether the tab lives in a window of its own.
bool tabDetached(const SessionTab& tab);
// The colour of a session tab's state dot (not drawn while connecting).
theme::Color sessionDotColor(const Controller& c, const SessionTab& tab, const theme::Palette& p);

// One item of a session tab's context menu.
struct TabMenuItem {
  std::string label;
  const theme::Icon* icon = nullptr;
  std::string hint;
  bool danger = false;
  std::function<void()> action;
};
// The context menu of session tab n (1-based); empty when n names no tab.
std::vector<TabMenuItem> sessionTabMenu(Controller& c, int n);

// Click on the select part of session tab n: selects it and brings a
// detached tab's window forward.
void selectSessionTab(Controller& c, int n);
// Click on the × of session tab n: closes it behind its close guard.
void closeSessionTab(Controller& c, int n);

// Sync button: shown while a backend is set; its colour and its label.
bool syncButtonShown(const SyncSettingsState& s);
theme::Color syncColor(const SyncSettingsState& s, const theme::Palette& p);
std::string syncIndicator(const SyncSettingsState& s);
void clickSyncButton(Controller& c);

// Appearance switches of the bar: follow-system flag and explicit darkness;
// the privacy mask. Both store the preference and queue its write.
void SetDarkMode(Controller& c, bool followSystem, bool dark);
void SetPrivacyMask(Controller& c, bool on);
// The theme button: the explicit opposite of the darkness drawn now.
void toggleThemeFromBar(Controller& c);
// The new-host button: opens the host editor for a new host.
void OpenNewHostModal(Controller& c);

// ---- side tray ----

// Connection counts of the host-group navigation, in one pass.
struct HostGroupCounts {
  int total = 0;
  int favourites = 0;
  std::map<std::string, int> perGroup;
  std::vector<std::string> groups;  // distinct names, first appearance first
  std::map<std::string, int> perFolder;  // direct members only
};
HostGroupCounts hostGroupCounts(const Controller& c);
bool hasChildFolder(const Controller& c, const std::string& folderID);

// The choices of the host-group navigation.
void chooseAllHosts(Controller& c);
void toggleOnlyFavorites(Controller& c);
void chooseHostGroup(Controller& c, const std::string& group);
void chooseFolder(Controller& c, const std::string& folderID);
void toggleFolderCollapsed(Controller& c, const std::string& folderID);
void newFolderFromTray(Controller& c);

// Which navigation row is selected.
bool allHostsSelected(Controller& c);
bool hostGroupSelected(Controller& c, const std::string& group);

// A rows of the folder tree as the tray lists it: three levels at most,
// collapsed folders hide their descendants.
struct FolderRow {
  const core::Folder* folder = nullptr;
  int depth = 0;
  bool hasChildren = false;
  bool collapsed = false;
};
std::vector<FolderRow> folderTreeRows(const Controller& c);

// Click on session row n of the session sidebar: toggles the tab's broadcast
// tick in broadcast mode, otherwise selects the tab.
void clickTraySession(Controller& c, int n);
// The rules the session sidebar lists (the first four of the catalogue).
std::vector<const core::PortForwardRule*> trayForwardRules(const Controller& c);
bool forwardRuleRunning(Controller& c, const std::string& ruleID);
// Click on a forward rule row: ignored while the rule is connecting.
void clickTrayForwardRule(Controller& c, const core::PortForwardRule& rule);
// Forward rules whose statistics say running.
int ActiveTunnelCount(Controller& c);
// The rule's route under the privacy mask.
std::string forwardRoute(const Controller& c, const core::PortForwardRule& rule);
// The endpoint line of a session row.
std::string traySessionEndpoint(const Controller& c, const SessionTab& tab);

}  // namespace workspace
