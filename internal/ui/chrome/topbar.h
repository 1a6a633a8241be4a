// The top bar with the tab strip and the side tray: the decisions of both
// views as plain functions so that every click does the same thing whether it
// comes from a frame or a test. Everything here runs on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <imgui.h>

#include "internal/core/records.h"
#include "internal/ui/theme/icons.h"
#include "internal/ui/theme/palette.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/workspace/session.h"
#include "internal/ui/workspace/window_appearance.h"

namespace workspace {

class Controller;

// Connection counts of the host-group navigation, in one pass.
struct HostGroupCounts {
  int total = 0;
  int favourites = 0;
  std::map<std::string, int> perGroup;
  std::vector<std::string> groups;       // distinct names, first appearance first
  std::map<std::string, int> perFolder;  // direct members only
};
HostGroupCounts hostGroupCounts(const Controller& c);

// The chrome's own state (`chromeState(c)`).
struct ChromeState {
  // The side tray's folded folders, by folder id.
  std::map<std::string, bool> CollapsedFolders;
  // The navigation's counts, for the host list of `countsStamp`.
  Controller::HostListStamp countsStamp;
  HostGroupCounts counts;
};
// Made on first use (UI thread); the const form reads an empty state until then.
ChromeState& chromeState(Controller& c);
const ChromeState& chromeState(const Controller& c);

// ---- top bar ----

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

// The theme button: the explicit opposite of the darkness drawn now.
void toggleThemeFromBar(Controller& c);

// ---- small-window top bar and navigation sheet ----

// The compact bar's measures for a window `width` wide: padding, button
// height and gap, the width of the search, transfer and settings buttons, the
// title's room, and the title shown (empty when it does not fit).
struct CompactBarLayout {
  float pad = 0, btnH = 0, gap = 0, btnW = 0, titleRoom = 0;
  std::string title;    // the full title (also the logo's label when hidden)
  std::string shown;    // what the bar writes; empty: hidden
  bool masked = false;  // the privacy mask colours the title
};
// `productW` and `maskW`: widths of "Velmora" and "已脱敏" at 13 px, weight 600.
CompactBarLayout compactTopBarLayout(const Controller& c, float width, const TitleBarMeasures& tb, float zoom,
                                     float productW, float maskW);
// A session row of the sheet: in broadcast mode toggles the tab's tick and
// keeps the sheet; otherwise selects tab k and closes the sheet.
void compactSessionClick(Controller& c, int k, bool& sheetOpen);

// ---- side tray ----

// The counts of the current host list, counted again only when it changed (UI thread).
const HostGroupCounts& currentHostGroupCounts(Controller& c);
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

// The host-group navigation at `pos`, `width` wide; `afterChoice` runs after
// every choice made in it. Returns the height it took.
float renderHostGroups(Controller& c, Frame& f, const theme::Palette& p, ImVec2 pos, float width,
                       const std::function<void()>& afterChoice);
// One metric tile of the hub status panel over [a, b]; true when clicked.
bool hubStatusMetric(Frame& f, std::string_view key, std::string_view label, std::string_view hint,
                     const theme::Icon& icon, std::int64_t value, const theme::Palette& p, bool selected, ImVec2 a,
                     ImVec2 b);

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

// ---- the regions drawn ----
void renderRecessedTray(Controller& c, Frame& f, const theme::Palette& p, ImVec2 a, ImVec2 b);
void renderSeamlessTopBar(Controller& c, Frame& f, const theme::Palette& p, float h);
void renderCompactTopBar(Controller& c, Frame& f, const theme::Palette& p, bool& drawer, float h);
void renderCompactNavigation(Controller& c, Frame& f, const theme::Palette& p, bool& drawer);

}  // namespace workspace
