// What the top bar and the side tray do: the transfer summary, the tab menu,
// the appearance switches, the host-group navigation and its counts, the
// session rows and the forward rules of the sidebar.
#include "internal/ui/session/localshell.h"
#include "internal/ui/session/panes.h"
#include "internal/ui/chrome/topbar.h"

#include "internal/ui/workspace/controller.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/workspace/window_appearance.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/vault/vault.h"

namespace workspace {

// ---- top bar ----

bool tabDetached(const SessionTab& tab) { return tab.DetachedWin && !tab.DetachedWin->Destroyed(); }

// Disconnected is tested first, though a tab in the broadcast gets the same colour; the live
// colour is left for the remaining states.
theme::Color sessionDotColor(const Controller& c, const SessionTab& tab, const theme::Palette& p) {
  if (tab.State == SessionState::Disconnected) return p.Vermilion;
  if (c.BroadcastMode && tab.InBroadcast) return p.Vermilion;
  return p.Live;
}

namespace {

// Turns a 1-based tab number into the tab. Zero, negative and too large numbers give null, which
// the callers treat as nothing to do.
SessionTabPtr tabAt(const Controller& c, int n) {
  if (n < 1 || n > int(c.Sessions.size())) return nullptr;
  return c.Sessions[std::size_t(n - 1)];
}

// Runs `fn` with the tab's current position, when it is still open. Menu
// actions run in the frame that built them, while the Controller lives.
std::function<void()> onTab(Controller& c, const SessionTabPtr& tab, std::function<void(Controller&, int)> fn) {
  // Held weakly so that an open menu doesn't keep a closed tab alive.
  std::weak_ptr<SessionTab> wt = tab;
  return [ctl = &c, wt, fn = std::move(fn)] {
    auto t = wt.lock();
    if (!t) return;
    // Looks the position up again at the click: if tab 3 was meant and tab 1 has closed since, the
    // action gets 2. A tab no longer in the list gives no positive number and nothing runs.
    if (int n = sessionTabIndex(*ctl, t.get()); n > 0) fn(*ctl, n);
  };
}

}  // namespace

// The first entry depends on whether the tab is detached, and a local shell gets no entry for a
// new connection. Actions that concern the tab itself go through onTab, so their index k - 1 is
// valid when they run.
std::vector<TabMenuItem> sessionTabMenu(Controller& c, int n) {
  std::vector<TabMenuItem> items;
  auto tab = tabAt(c, n);
  if (!tab) return items;
  if (!tabDetached(*tab)) {
    items.push_back(
        {"移到独立窗口", &theme::IconExternalLink, "Ctrl+Shift+N", false, onTab(c, tab, [](Controller& ctl, int k) {
           if (ctl.Hooks.popOut) ctl.Hooks.popOut(ctl.Sessions[std::size_t(k - 1)]);
         })});
  } else {
    items.push_back({"合并回主窗口", &theme::IconPanelLeft, "", false, onTab(c, tab, [](Controller& ctl, int k) {
                       if (ctl.Hooks.dockBack) ctl.Hooks.dockBack(ctl.Sessions[std::size_t(k - 1)]);
                     })});
  }
  if (!tab->IsLocal) {
    // The connection is copied into the action, which therefore needs neither the tab nor its
    // position.
    core::Connection conn = tab->ConnCfg;
    items.push_back({"新建连接窗口", &theme::IconExternalLink, "", false, [&c, conn] { connectSSH(c, conn, true); }});
  }
  items.push_back({"水平分屏", &theme::IconPanelRight, "Ctrl+Shift+D", false, onTab(c, tab, [](Controller& ctl, int k) {
                     // The tab is made active first, so the split happens in the tab the user then
                     // sees.
                     ctl.SwitchActiveTab(k);
                     SplitSessionPane(ctl, ctl.Sessions[std::size_t(k - 1)], SplitAxis::SideBySide);
                   })});
  items.push_back(
      {"垂直分屏", &theme::IconPanelBottom, "Ctrl+Shift+E", false, onTab(c, tab, [](Controller& ctl, int k) {
         ctl.SwitchActiveTab(k);
         SplitSessionPane(ctl, ctl.Sessions[std::size_t(k - 1)], SplitAxis::Stacked);
       })});
  items.push_back({"关闭会话", &theme::IconTrash, "", true,
                   onTab(c, tab, [](Controller& ctl, int k) { RequestCloseTab(ctl, k); })});
  return items;
}

void selectSessionTab(Controller& c, int n) {
  auto tab = tabAt(c, n);
  if (!tab) return;
  c.SwitchActiveTab(n);
  if (!tabDetached(*tab)) return;
  std::weak_ptr<Window> win = tab->DetachedWin;
  // Raising the window is posted to the UI queue instead of done here; it may be destroyed before
  // its turn, hence the weak pointer and the second check.
  c.PostUI([win] {
    auto w = win.lock();
    if (!w || w->Destroyed()) return;
    w->Show();
    w->Focus();
  });
}

void closeSessionTab(Controller& c, int n) { RequestCloseTab(c, n); }

bool syncButtonShown(const SyncSettingsState& s) { return !s.Backend.empty() && s.Backend != "off"; }

theme::Color syncColor(const SyncSettingsState& s, const theme::Palette& p) {
  // Comes before the Syncing test, so a sync with nothing pending keeps the live colour instead of
  // switching to the accent.
  if (s.SyncUnlocked && !s.LastSyncText.empty() && !s.StatusIsError && s.PendingChanges == 0) return p.Live;
  if (s.Syncing) return p.Accent;
  return p.TextSecondary;
}

// The first matching state wins, from most to least urgent: with 2 conflicts and 5 pending changes
// the label speaks of the 2 conflicts.
std::string syncIndicator(const SyncSettingsState& s) {
  if (s.ConflictCount > 0) return "云端同步 · " + std::to_string(s.ConflictCount) + " 项冲突";
  if (s.Syncing) return "云端同步 · 进行中";
  if (s.StatusIsError) return "云端同步 · 需检查";
  if (s.Backend == "dodiruvaz" && !s.SignedIn) return "云端同步 · 待登录";
  // "Synced" is claimed only when the sync is unlocked and has a last result; otherwise the plain
  // name is shown.
  if (s.PendingChanges == 0) return s.SyncUnlocked && !s.LastSyncText.empty() ? "云端同步 · 已同步" : "云端同步";
  return "云端同步 · " + std::to_string(s.PendingChanges) + " 项待同步";
}

void clickSyncButton(Controller& c) {
  // Conflicts lead to their own view and never on to the settings, even when no hook is set to
  // open it.
  if (deskState(c).SyncSettings.ConflictCount > 0) {
    c.ShowTransfers = false;
    if (c.Hooks.openSyncConflicts) c.Hooks.openSyncConflicts();
    return;
  }
  c.OpenSettings();
  // Set after OpenSettings so that this page is the one that stands.
  c.SettingsPage = SettingsPageKey::Sync;
}

void toggleThemeFromBar(Controller& c) { SetDarkMode(c, false, !c.isDark()); }

// ---- small-window top bar and navigation sheet ----

CompactBarLayout compactTopBarLayout(const Controller& c, float width, const TitleBarMeasures& tb, float zoom,
                                     float productW, float maskW) {
  CompactBarLayout l;
  // A zoom of zero or less counts as 1, which keeps the divisions below defined.
  const float z = zoom > 0 ? zoom : 1;
  const bool band = rightCaptionBand(tb);
  l.pad = band ? 4 : 6;
  l.btnH = band ? 44 / z : 44;
  l.gap = band ? 2 : 5;
  std::string title = "Velmora";
  if (!c.ActiveSession()) {
    if (c.HubSection == 1) title = "密钥与凭据";
    if (c.HubSection == 2) title = "端口转发";
  }
  l.masked = c.PrivacyMask;
  l.title = l.masked ? "已脱敏 · " + title : title;
  // What is left between the insets after both paddings and the four gaps. Without a caption band,
  // 360 wide and no insets: 360 - 12 - 20 = 328.
  const float room = width - tb.LeftInset - tb.RightInset - 2 * l.pad - 4 * l.gap;
  // In a caption band the three buttons give way so that the product name fits, but stay between
  // 32 / z and btnH. With room 246, zoom 1 and productW 60 each gets (246 - 44 - 20 - 3 - 60 - 1)
  // / 3, about 39.3.
  l.btnW = band ? std::max(32 / z, std::min(l.btnH, (room - l.btnH - 20 - 3 - productW - 1) / 3)) : l.btnH;
  // Must subtract the same parts as the line above. In that example 246 - 44 - 118 - 23 leaves 61,
  // one more than the product name needs; with room 328 and 44-wide buttons it is 129.
  l.titleRoom = room - l.btnH - 3 * l.btnW - 20 - 3;
  if (productW <= l.titleRoom) {
    l.shown = l.title;
  } else if (l.masked && maskW <= l.titleRoom) {
    l.shown = "已脱敏";
  }
  return l;
}

void compactSessionClick(Controller& c, int k, bool& sheetOpen) {
  auto tab = tabAt(c, k);
  if (!tab) return;
  // Broadcast mode returns before the sheet is closed, so several tabs can be ticked in a row.
  if (c.BroadcastMode) {
    tab->InBroadcast = !tab->InBroadcast;
    return;
  }
  c.SwitchActiveTab(k);
  sheetOpen = false;
}

// ---- side tray ----

HostGroupCounts hostGroupCounts(const Controller& c) {
  HostGroupCounts n;
  for (const auto& conn : c.Connections) {
    n.total++;
    if (conn.Favorite) n.favourites++;
    // Inserts a zero only for a new name, and `fresh` then records it once. Groups A, B, A give
    // the list A, B and the counts 2 and 1. Hosts without a group are counted under the empty
    // name.
    auto [it, fresh] = n.perGroup.try_emplace(conn.GroupName, 0);
    if (fresh) n.groups.push_back(conn.GroupName);
    it->second++;
    // Hosts outside any folder are left out, so the folder counts need not add up to the total.
    if (!conn.FolderID.empty()) n.perFolder[conn.FolderID]++;
  }
  return n;
}

// The reference points into the chrome state: the next recount overwrites what it shows, so copy
// the counts to keep them.
const HostGroupCounts& currentHostGroupCounts(Controller& c) {
  ChromeState& st = chromeState(c);
  if (st.countsStamp != c.HostListVersion()) {
    st.counts = hostGroupCounts(c);
    st.countsStamp = c.HostListVersion();
  }
  return st.counts;
}

bool hasChildFolder(const Controller& c, const std::string& folderID) {
  for (const auto& f : c.Folders) {
    if (f.ParentID == folderID) return true;
  }
  return false;
}

// The three filter fields belong together: allHostsSelected is true only in exactly this
// combination, so each choice has to set or clear the others.
void chooseAllHosts(Controller& c) {
  c.HomeFilter = "全部主机";
  c.ActiveFolderID.clear();
  c.OnlyFavorites = false;
}

// HomeFilter is kept, so switching favourites off again returns to the group chosen before.
void toggleOnlyFavorites(Controller& c) {
  c.OnlyFavorites = !c.OnlyFavorites;
  c.ActiveFolderID.clear();
}

void chooseHostGroup(Controller& c, const std::string& group) {
  c.HomeFilter = group;
  c.ActiveFolderID.clear();
  c.OnlyFavorites = false;
}

void chooseFolder(Controller& c, const std::string& folderID) {
  c.ActiveFolderID = folderID;
  // Resets the group filter, so the folder isn't narrowed further by a group chosen earlier.
  c.HomeFilter = "全部主机";
  c.OnlyFavorites = false;
}

ChromeState& chromeState(Controller& c) {
  if (!c.Chrome) c.Chrome = std::make_shared<ChromeState>();
  return *c.Chrome;
}

const ChromeState& chromeState(const Controller& c) {
  // One shared, constant empty state, so reading never creates anything and the returned reference
  // stays valid.
  static const ChromeState empty;
  return c.Chrome ? *c.Chrome : empty;
}

void toggleFolderCollapsed(Controller& c, const std::string& folderID) {
  auto& folded = chromeState(c).CollapsedFolders;
  auto it = folded.find(folderID);
  // A folder without an entry counts as open, so its first toggle collapses it.
  bool collapsed = it != folded.end() && it->second;
  folded[folderID] = !collapsed;
}

void newFolderFromTray(Controller& c) {
  if (c.Hooks.newFolder) c.Hooks.newFolder();
}

bool allHostsSelected(Controller& c) {
  return c.HomeFilter == "全部主机" && c.ActiveFolderID.empty() && !c.OnlyFavorites;
}

bool hostGroupSelected(Controller& c, const std::string& group) {
  return c.HomeFilter == group && c.ActiveFolderID.empty() && !c.OnlyFavorites;
}

namespace {
// Appends the children of `parent` depth first, each folder directly followed by its visible
// descendants, in catalogue order among siblings.
void appendFolderRows(const Controller& c, const std::string& parent, int depth, std::vector<FolderRow>& out) {
  // Depths 0, 1 and 2 are listed. The limit also ends the recursion whatever the parent links say.
  if (depth > 2) return;
  for (const auto& f : c.Folders) {
    if (f.ParentID != parent) continue;
    FolderRow r;
    // Points into c.Folders, so the rows are valid only until that list changes; build them anew
    // rather than keep them.
    r.folder = &f;
    r.depth = depth;
    r.hasChildren = hasChildFolder(c, f.ID);
    const auto& folded = chromeState(c).CollapsedFolders;
    auto it = folded.find(f.ID);
    r.collapsed = it != folded.end() && it->second;
    out.push_back(r);
    // A folder that is its own parent would loop forever; the store never
    // makes one, but a catalogue is outside input.
    if (r.hasChildren && !r.collapsed && f.ID != parent && !f.ID.empty()) appendFolderRows(c, f.ID, depth + 1, out);
  }
}
}  // namespace

std::vector<FolderRow> folderTreeRows(const Controller& c) {
  std::vector<FolderRow> rows;
  // Top-level folders are those with an empty ParentID; one whose parent doesn't exist is never
  // reached.
  appendFolderRows(c, "", 0, rows);
  return rows;
}

void clickTraySession(Controller& c, int n) {
  auto tab = tabAt(c, n);
  if (!tab) return;
  if (c.BroadcastMode) {
    tab->InBroadcast = !tab->InBroadcast;
    return;
  }
  c.SwitchActiveTab(n);
}

std::vector<const core::PortForwardRule*> trayForwardRules(const Controller& c) {
  std::vector<const core::PortForwardRule*> rules;
  for (const auto& r : c.ForwardRules) {
    if (rules.size() == 4) break;
    // Pointers into c.ForwardRules, to be used before that list changes.
    rules.push_back(&r);
  }
  return rules;
}

bool forwardRuleRunning(Controller& c, const std::string& ruleID) {
  auto& h = c.Hooks;
  // Without the hook no rule counts as running, which also makes ActiveTunnelCount zero.
  return h.ruleRunning && h.ruleRunning(ruleID);
}

void clickTrayForwardRule(Controller& c, const core::PortForwardRule& rule) {
  // A second click during the connection attempt would otherwise reach the toggle hook again. An
  // entry holding false doesn't block.
  if (auto it = c.ConnectingTunnels.find(rule.ID); it != c.ConnectingTunnels.end() && it->second) return;
  if (c.Vault) c.Vault->TouchActivity();
  if (c.Hooks.toggleRule) c.Hooks.toggleRule(rule);
}

int ActiveTunnelCount(Controller& c) {
  int n = 0;
  // Adds the bool as 0 or 1, asking the hook once for each rule.
  for (const auto& r : c.ForwardRules) n += forwardRuleRunning(c, r.ID);
  return n;
}

std::string forwardRoute(const Controller& c, const core::PortForwardRule& rule) {
  bool mask = c.PrivacyMask;
  // Port 0 is shown as an automatic port, since the rule itself names no number.
  std::string bind = rule.BindPort == 0 ? displayHost(rule.BindAddr, mask) + ":自动端口"
                                        : displayNetworkEndpoint(rule.BindAddr, rule.BindPort, mask);
  std::string target = displayNetworkEndpoint(rule.TargetHost, rule.TargetPort, mask);
  if (rule.Kind == "R") return "远端 " + bind + " → 本机 " + target;
  // Kind "D" names no target, because the SOCKS5 client chooses it for each connection.
  if (rule.Kind == "D") return bind + " → SOCKS5";
  // Any kind other than "R" and "D" is described as a local forward.
  return "本机 " + bind + " → 远端 " + target;
}

std::string traySessionEndpoint(const Controller& c, const SessionTab& tab) {
  // Returns before ConnCfg is read, as a local shell has no remote endpoint to show.
  if (tab.IsLocal) return "本机 Shell";
  return maskEndpoint(tab.ConnCfg.Username, tab.ConnCfg.Host, tab.ConnCfg.Port, c.PrivacyMask);
}

}  // namespace workspace
