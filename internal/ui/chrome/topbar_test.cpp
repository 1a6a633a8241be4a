/*
 * Checks the session top bar, the side tray and the compact bar by calling their free functions on
 * a real controller and comparing the state that results. The fixture starts that controller in a
 * temporary directory and fills it with made-up sessions. Effects that would leave the bar are
 * caught by callbacks put in the controller's hooks, by a recording window, or by draining the UI
 * queue. Tabs are addressed by position, with 0 for the hub and sessions from 1, so the order of
 * adding them fixes the numbers used later. The last test runs the drawing code inside an ImGui
 * context with no renderer attached.
 */
#include "internal/ui/chrome/topbar.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include <imgui.h>

#include "internal/ui/session/dial_worker.h"
#include "internal/ui/kit/frame.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/ui/session/panes.h"
#include "internal/vault/vault.h"

namespace workspace {
namespace {

using Tmp = testsupport::TempDir;

// A pop-out window that only records what was asked of it.
struct FakeWindow : Window {
  // Counters rather than flags, so a test can show that a second, redundant call did not happen.
  int shown = 0, focused = 0, invalidated = 0;
  bool destroyed = false;
  void Invalidate() override { invalidated++; }
  void Show() override { shown++; }
  void Hide() override {}
  void Focus() override { focused++; }
  bool Visible() const override { return true; }
  bool Minimized() const override { return false; }
  // Reports whatever the flag holds, so a test can kill the window by setting the field while a
  // tab still points to it.
  bool Destroyed() const override { return destroyed; }
  void Destroy() override { destroyed = true; }
  void CapturePNG(std::function<void(core::Result<std::string>)>) override {}
};

// The directory is declared before the controller because members are destroyed in reverse: the
// controller is closed and released first, and its data directory goes afterwards.
struct Fixture {
  Tmp dir;
  std::shared_ptr<Controller> c;
  Fixture() {
    auto r = NewController(core::Context::Background(), (dir.path() / "data").string());
    EXPECT_TRUE(r);
    c = *r;
  }
  ~Fixture() { c->Close(); }
  // Runs what was posted to the UI queue. Effects that go through the queue stay invisible to a
  // test until this is called.
  void runPosted() { c->UI.Drain(); }
  // Appends a tab and returns it; its tab number is its place in Sessions plus one. ID and pane ID
  // derive from the title, so titles must differ within a test.
  SessionTabPtr add(const std::string& title, SessionState state, bool local = false) {
    auto t = std::make_shared<SessionTab>();
    t->ID = "sess_" + title;
    t->Title = title;
    t->State = state;
    t->IsLocal = local;
    if (!local) {
      t->ConnCfg.ID = "conn_" + title;
      t->ConnCfg.Name = title;
      // The number is taken before the push and counts local tabs too: a remote tab added after
      // one local shell gets 10.0.0.2. The endpoint test depends on this.
      t->ConnCfg.Host = "10.0.0." + std::to_string(c->Sessions.size() + 1);
      t->ConnCfg.Port = 22;
      t->ConnCfg.Username = "ops";
    }
    t->Term = widgets::Terminal::NewDetached({});
    // The leaf pane is handed the tab's own terminal, so Term has to be set first.
    t->RootPane = NewLeafPane("pane_" + title, t->Term, nullptr);
    c->Sessions.push_back(t);
    return t;
  }
};

// Reduces a menu to its texts in order, so one vector comparison covers wording, order and length.
std::vector<std::string> labels(const std::vector<TabMenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.label);
  return out;
}

TEST(TopBar, TransferSummaryCountsRunningAndQueued) {
  struct Case {
    std::vector<std::pair<TransferStatus, std::int64_t>> items;
    int count;
    std::int64_t speed;
  };
  using S = TransferStatus;
  // Running and queued items count and their speeds are added; the other four states add neither.
  // In the third case 1000 + 0 gives 1000 from two items, and the paused 500 is left out. The last
  // case sums to 6 << 32, which a 32-bit total could not hold.
  const Case cases[] = {
      {{}, 0, 0},
      {{{S::Running, 0}}, 1, 0},  // a stalled transfer still counts
      {{{S::Running, 1000}, {S::Queued, 0}, {S::Paused, 500}, {S::Done, 9}, {S::Failed, 9}, {S::Canceled, 9}}, 2, 1000},
      {{{S::Paused, 10}, {S::Done, 10}, {S::Failed, 10}, {S::Canceled, 10}}, 0, 0},
      {{{S::Running, std::int64_t(3) << 32}, {S::Running, std::int64_t(3) << 32}}, 2, std::int64_t(6) << 32},
  };
  Fixture f;
  for (const auto& k : cases) {
    auto& st = *f.c->Transfers;
    // One controller serves all the cases, so items of the previous case must go first.
    st.Items.clear();
    for (const auto& [status, speed] : k.items) st.Items.push_back({"xf", "sess", "a.bin", status, speed});
    auto [count, speed] = transferSummary(*f.c);
    // The case sizes are 0, 1, 6, 4 and 2, all different, so the printed size tells which case
    // failed.
    EXPECT_EQ(count, k.count) << k.items.size();
    EXPECT_EQ(speed, k.speed) << k.items.size();
  }
}

TEST(TopBar, TransferSummaryWaitsForTheTransferLock) {
  Fixture f;
  auto st = f.c->Transfers;
  st->Items.push_back({"xf1", "s", "a", TransferStatus::Running, 7});
  // Atomic because the main thread reads it while the reader may be writing it.
  std::atomic<bool> done{false};
  std::pair<int, std::int64_t> got;
  // Declared outside the locked block so that it can be joined after the lock is released. Joining
  // inside would deadlock, with the reader waiting for the mutex held here.
  std::thread reader;
  {
    std::unique_lock lock(st->Mu);  // a worker in the middle of an update
    reader = std::thread([&] {
      got = transferSummary(*f.c);
      done = true;
    });
    // Gives a reader that ignores the lock time to finish and raise the flag. A slow thread start
    // cannot fail the test, as the flag then just stays false.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(done.load()) << "transferSummary read the list without taking the queue lock";
    // Added while the lock is still held, so a reader that waits must see both items: count 2,
    // speed 7 + 5 = 12. A result of 1 and 7 would mean it read too early.
    st->Items.push_back({"xf2", "s", "b", TransferStatus::Queued, 5});
  }
  // The join also makes the plain pair written by the other thread readable here without a lock.
  reader.join();
  EXPECT_EQ(got, (std::pair<int, std::int64_t>{2, 12}));
}

TEST(TopBar, TabMenuItemsFollowTheTabKind) {
  Fixture f;
  auto local = f.add("shell", SessionState::Connected, true);
  auto ssh = f.add("web", SessionState::Connected);
  EXPECT_EQ(labels(sessionTabMenu(*f.c, 1)),
            (std::vector<std::string>{"移到独立窗口", "水平分屏", "垂直分屏", "关闭会话"}));
  // A remote tab has one entry more than a local one, in second place, which moves the split
  // entries to 2 and 3 and the close entry to 4.
  auto sshMenu = sessionTabMenu(*f.c, 2);
  EXPECT_EQ(labels(sshMenu),
            (std::vector<std::string>{"移到独立窗口", "新建连接窗口", "水平分屏", "垂直分屏", "关闭会话"}));
  EXPECT_EQ(sshMenu[0].hint, "Ctrl+Shift+N");
  EXPECT_EQ(sshMenu[2].hint, "Ctrl+Shift+D");
  EXPECT_EQ(sshMenu[3].hint, "Ctrl+Shift+E");
  EXPECT_TRUE(sshMenu[4].danger);
  // 0 is the hub and 3 lies past the two sessions; both give an empty menu rather than an error.
  EXPECT_TRUE(sessionTabMenu(*f.c, 0).empty());
  EXPECT_TRUE(sessionTabMenu(*f.c, 3).empty());

  // A detached tab offers to come back instead, and its menu actions reach
  // the pop-out entry points with the right tab.
  auto win = std::make_shared<FakeWindow>();
  ssh->DetachedWin = win;
  SessionTabPtr poppedOut, dockedBack;
  auto& st = f.c->Hooks;
  st.popOut = [&](const SessionTabPtr& t) { poppedOut = t; };
  st.dockBack = [&](const SessionTabPtr& t) { dockedBack = t; };
  // Built anew because labels and actions are chosen when the menu is made; the one fetched
  // earlier still describes a docked tab.
  auto detachedMenu = sessionTabMenu(*f.c, 2);
  // Stops the test before the indexing below if the menu is short. The length stays five since the
  // first entry is replaced, not added.
  ASSERT_EQ(detachedMenu.size(), 5u);
  EXPECT_EQ(detachedMenu[0].label, "合并回主窗口");
  EXPECT_EQ(detachedMenu[0].hint, "");
  detachedMenu[0].action();
  EXPECT_EQ(dockedBack, ssh);
  sessionTabMenu(*f.c, 1)[0].action();
  EXPECT_EQ(poppedOut, local);
  // A destroyed window no longer counts as detached.
  win->destroyed = true;
  EXPECT_EQ(sessionTabMenu(*f.c, 2)[0].label, "移到独立窗口");
}

TEST(TopBar, SelectingADetachedTabBringsItsWindowForward) {
  Fixture f;
  f.add("a", SessionState::Connected);
  auto b = f.add("b", SessionState::Connected);
  auto win = std::make_shared<FakeWindow>();
  b->DetachedWin = win;
  // Switched on beforehand so that the check below proves selecting a tab turns it off.
  f.c->FocusMode = true;
  selectSessionTab(*f.c, 2);
  EXPECT_EQ(f.c->ActiveTabIdx, 2);
  EXPECT_FALSE(f.c->FocusMode);
  EXPECT_EQ(win->shown, 0);  // requested through the UI queue
  f.runPosted();
  EXPECT_EQ(win->shown, 1);
  EXPECT_EQ(win->focused, 1);
  // The first tab has no window of its own, so even after draining the other tab's window keeps
  // its count of one.
  selectSessionTab(*f.c, 1);
  f.runPosted();
  EXPECT_EQ(f.c->ActiveTabIdx, 1);
  EXPECT_EQ(win->shown, 1);
}

TEST(TopBar, ClosingFromTheTabFollowsTheCloseGuard) {
  Fixture f;
  f.add("a", SessionState::Connected);
  f.add("busy", SessionState::Connected);
  f.add("c", SessionState::Disconnected);
  f.c->ActiveTabIdx = 2;
  // The returned file name is what the guard quotes in its message; an empty string means the tab
  // has nothing unsaved. Only the busy tab gives a name, so the first one can close freely.
  connectState(*f.c).unsavedEditor = [](const SessionTab& t) {
    return t.ID == "sess_busy" ? std::string("main.go") : std::string();
  };
  closeSessionTab(*f.c, 2);
  ASSERT_TRUE(f.c->PendingCloseGuard);
  EXPECT_EQ(f.c->PendingCloseGuard->Message, "当前存在 未保存文件 (main.go)，关闭后未完成内容将丢失。");
  EXPECT_EQ(f.c->Sessions.size(), 3u);
  // Cleared so that the next check sees a guard raised by the menu, not the one left from this
  // call.
  f.c->PendingCloseGuard.reset();

  // The menu's close item takes the same road.
  auto menu = sessionTabMenu(*f.c, 2);
  // The close entry is last in the menu, whatever the tab kind.
  menu.back().action();
  EXPECT_TRUE(f.c->PendingCloseGuard);
  EXPECT_EQ(f.c->Sessions.size(), 3u);
  f.c->PendingCloseGuard.reset();

  // Without a guard the tab closes at once; the active tab stays the same one.
  closeSessionTab(*f.c, 1);
  EXPECT_FALSE(f.c->PendingCloseGuard);
  ASSERT_EQ(f.c->Sessions.size(), 2u);
  EXPECT_EQ(f.c->Sessions[0]->Title, "busy");
  // Removing tab 1 moves the busy tab from 2 to 1, so the index has to step down with it or it
  // would point past that tab.
  EXPECT_EQ(f.c->ActiveTabIdx, 1);
  closeSessionTab(*f.c, 9);  // no such tab
  EXPECT_EQ(f.c->Sessions.size(), 2u);
}

TEST(TopBar, StateDotColours) {
  Fixture f;
  theme::Palette p = f.c->workspacePalette(true);
  auto up = f.add("up", SessionState::Connected);
  auto down = f.add("down", SessionState::Disconnected);
  EXPECT_EQ(sessionDotColor(*f.c, *up, p), p.Live);
  EXPECT_EQ(sessionDotColor(*f.c, *down, p), p.Vermilion);
  // The broadcast colour needs both the tab's tick and the global mode. The steps below switch on
  // one, then both, then drop the tick, and only the middle state changes the dot.
  up->InBroadcast = true;
  EXPECT_EQ(sessionDotColor(*f.c, *up, p), p.Live);  // ticked, but broadcast mode is off
  f.c->BroadcastMode = true;
  EXPECT_EQ(sessionDotColor(*f.c, *up, p), p.Vermilion);
  up->InBroadcast = false;
  EXPECT_EQ(sessionDotColor(*f.c, *up, p), p.Live);
}

TEST(TopBar, SyncButton) {
  theme::Palette p = theme::WorkspacePalette(true, "jade");
  SyncSettingsState s;
  // A freshly built state and an explicit "off" both hide the button.
  EXPECT_FALSE(syncButtonShown(s));
  s.Backend = "off";
  EXPECT_FALSE(syncButtonShown(s));
  s.Backend = "webdav";
  EXPECT_TRUE(syncButtonShown(s));
  EXPECT_EQ(syncIndicator(s), "云端同步");
  EXPECT_EQ(syncColor(s, p), p.TextSecondary);
  // From here the fields pile up on one state and are not reset, so each new text also shows what
  // it outranks: conflicts beat an error, an error beats pending changes.
  s.SyncUnlocked = true;
  s.LastSyncText = "刚刚";
  EXPECT_EQ(syncIndicator(s), "云端同步 · 已同步");
  s.Syncing = true;  // the settled test comes before the syncing one
  EXPECT_EQ(syncColor(s, p), p.Live);
  EXPECT_EQ(syncIndicator(s), "云端同步 · 进行中");
  // Pending work is what separates the two colours during a sync: with none the dot stays Live,
  // with three it turns Accent. Once syncing stops, the same three give the plain secondary
  // colour.
  s.PendingChanges = 3;
  EXPECT_EQ(syncColor(s, p), p.Accent);
  s.Syncing = false;
  EXPECT_EQ(syncIndicator(s), "云端同步 · 3 项待同步");
  EXPECT_EQ(syncColor(s, p), p.TextSecondary);
  s.StatusIsError = true;
  EXPECT_EQ(syncIndicator(s), "云端同步 · 需检查");
  s.ConflictCount = 2;
  EXPECT_EQ(syncIndicator(s), "云端同步 · 2 项冲突");
  // Starts from a fresh state because the other one carries conflicts and an error. Without an
  // unlock this backend asks for a login, where "webdav" showed just the base label.
  SyncSettingsState d;
  d.Backend = "dodiruvaz";
  EXPECT_EQ(syncIndicator(d), "云端同步 · 待登录");

  // Two conflicts: the click opens the conflict dialog, not the settings page.
  Fixture f;
  auto& st = f.c->Hooks;
  // A reference into the controller's own desk state, so edits made here are what the click reads.
  auto& sync = deskState(*f.c).SyncSettings;
  sync.Backend = "webdav";
  sync.ConflictCount = 2;
  // Opened first to show that the click also closes the transfer list.
  f.c->ShowTransfers = true;
  int conflicts = 0;
  st.openSyncConflicts = [&] { conflicts++; };
  clickSyncButton(*f.c);
  EXPECT_EQ(conflicts, 1);
  EXPECT_FALSE(f.c->SettingsOpen);
  EXPECT_FALSE(f.c->ShowTransfers);
  // With no conflicts the same click goes to the sync settings page, and the conflict hook stays
  // at one call.
  sync.ConflictCount = 0;
  clickSyncButton(*f.c);
  EXPECT_EQ(conflicts, 1);
  EXPECT_TRUE(f.c->SettingsOpen);
  EXPECT_EQ(f.c->SettingsPage, SettingsPageKey::Sync);
}

TEST(TopBar, ThemeAndPrivacySwitches) {
  Fixture f;
  f.c->Prefs.FollowSystemTheme = true;
  f.c->Prefs.Dark = true;
  f.c->systemDark = true;
  toggleThemeFromBar(*f.c);  // following a dark system: the explicit light theme
  EXPECT_FALSE(f.c->Prefs.FollowSystemTheme);
  EXPECT_FALSE(f.c->Prefs.Dark);
  // The system flag is still dark here, so this shows that an explicit choice wins once following
  // is off.
  EXPECT_FALSE(f.c->isDark());
  toggleThemeFromBar(*f.c);
  EXPECT_TRUE(f.c->isDark());
  SetDarkMode(*f.c, true, false);  // back to the system; the dark flag is not stored
  EXPECT_TRUE(f.c->Prefs.FollowSystemTheme);
  EXPECT_TRUE(f.c->Prefs.Dark);

  auto t = f.add("web", SessionState::Connected);
  auto win = std::make_shared<FakeWindow>();
  t->DetachedWin = win;
  // The mask is kept twice, as the live flag and in the preferences, and both must move together.
  // A detached window also has to be told to redraw.
  SetPrivacyMask(*f.c, true);
  EXPECT_TRUE(f.c->PrivacyMask);
  EXPECT_TRUE(f.c->Prefs.PrivacyMask);
  EXPECT_EQ(win->invalidated, 1);
  SetPrivacyMask(*f.c, true);  // unchanged: nothing to redraw
  EXPECT_EQ(win->invalidated, 1);
  SetPrivacyMask(*f.c, false);
  EXPECT_FALSE(f.c->Prefs.PrivacyMask);
}

// The ID doubles as the name. An empty group or folder means the host has none.
core::Connection conn(const std::string& id, const std::string& group, const std::string& folder, bool fav) {
  core::Connection c;
  c.ID = id;
  c.Name = id;
  c.GroupName = group;
  c.FolderID = folder;
  c.Favorite = fav;
  return c;
}

// An empty parent puts the folder at the top level.
core::Folder folder(const std::string& id, const std::string& parent) {
  core::Folder f;
  f.ID = id;
  f.ParentID = parent;
  f.Name = "F " + id;
  return f;
}

TEST(Tray, HostGroupAndFolderCounts) {
  Fixture f;
  auto none = hostGroupCounts(*f.c);
  EXPECT_EQ(none.total, 0);
  EXPECT_EQ(none.favourites, 0);
  EXPECT_TRUE(none.groups.empty());
  EXPECT_TRUE(none.perFolder.empty());

  // Group prod holds a, c and g, the unnamed group b and e, and dev only d. Folder ops holds a and
  // b, db holds c, d and e, while g is in no folder. The favourites are a and d.
  f.c->Connections = {conn("a", "prod", "ops", true), conn("b", "", "ops", false), conn("c", "prod", "db", false),
                      conn("d", "dev", "db", true),   conn("e", "", "db", false),  conn("g", "prod", "", false)};
  f.c->Folders = {folder("ops", ""), folder("db", "ops"), folder("empty", "")};
  auto n = hostGroupCounts(*f.c);
  EXPECT_EQ(n.total, 6);
  EXPECT_EQ(n.favourites, 2);
  EXPECT_EQ(n.groups, (std::vector<std::string>{"prod", "", "dev"}));  // first appearance, empty name too
  EXPECT_EQ(n.perGroup.at("prod"), 3);
  EXPECT_EQ(n.perGroup.at(""), 2);
  EXPECT_EQ(n.perGroup.at("dev"), 1);
  // A folder holding two and a subfolder holding three shows 2, not 5.
  EXPECT_EQ(n.perFolder.at("ops"), 2);
  EXPECT_EQ(n.perFolder.at("db"), 3);
  // Folders without hosts get no entry, so readers must look up rather than use at(). Hosts
  // outside any folder are not gathered under an empty key either, unlike hosts without a group.
  EXPECT_EQ(n.perFolder.count("empty"), 0u);
  EXPECT_EQ(n.perFolder.count(""), 0u);
  EXPECT_TRUE(hasChildFolder(*f.c, "ops"));
  EXPECT_FALSE(hasChildFolder(*f.c, "db"));
  // The tray keeps its counts until the host list changes.
  EXPECT_EQ(currentHostGroupCounts(*f.c).total, 6);
  // The new host is a dev favourite: total goes to 7, dev to 2 and favourites to 3. Dropping "a",
  // itself a favourite, brings that back to 2, so adding and removing must both renew the kept
  // counts.
  f.c->PutConnection(conn("h", "dev", "", true));
  EXPECT_EQ(currentHostGroupCounts(*f.c).total, 7);
  EXPECT_EQ(currentHostGroupCounts(*f.c).perGroup.at("dev"), 2);
  f.c->DropConnection("a");
  EXPECT_EQ(currentHostGroupCounts(*f.c).favourites, 2);
}

// Flattens the rows to ID and depth, so order, nesting and omissions show in one comparison.
std::vector<std::pair<std::string, int>> treeOf(const Controller& c) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& r : folderTreeRows(c)) out.emplace_back(r.folder->ID, r.depth);
  return out;
}

TEST(Tray, FolderTreeDepthAndCollapse) {
  Fixture f;
  // Rows come depth first, so a2 follows the whole subtree of b although x is listed before it.
  // Left out are d and e, at depths 3 and 4, orphan, whose parent does not exist, and self, which
  // is its own parent and so is never reached from a root.
  f.c->Folders = {folder("a", ""), folder("b", "a"),         folder("c", "b"),  folder("d", "c"),      folder("e", "d"),
                  folder("x", ""), folder("orphan", "gone"), folder("a2", "a"), folder("self", "self")};
  using Tree = std::vector<std::pair<std::string, int>>;
  EXPECT_EQ(treeOf(*f.c), (Tree{{"a", 0}, {"b", 1}, {"c", 2}, {"a2", 1}, {"x", 0}}));
  // The depth-2 folder has subfolders: its expander shows, its children never do.
  auto rows = folderTreeRows(*f.c);
  EXPECT_TRUE(rows[2].hasChildren);
  EXPECT_FALSE(rows[2].collapsed);
  // Collapsing hides every descendant and keeps the folder's own row.
  toggleFolderCollapsed(*f.c, "a");
  EXPECT_TRUE(chromeState(*f.c).CollapsedFolders.at("a"));
  // Rows are a snapshot, so they are fetched again after the toggle.
  rows = folderTreeRows(*f.c);
  EXPECT_EQ(treeOf(*f.c), (Tree{{"a", 0}, {"x", 0}}));
  EXPECT_TRUE(rows[0].collapsed);
  toggleFolderCollapsed(*f.c, "a");
  EXPECT_EQ(treeOf(*f.c).size(), 5u);
}

TEST(Tray, HostGroupChoices) {
  Fixture f;
  auto& st = *f.c;
  f.c->Connections = {conn("a", "prod", "", true)};
  EXPECT_TRUE(allHostsSelected(*f.c));
  chooseHostGroup(*f.c, "prod");
  EXPECT_EQ(f.c->HomeFilter, "prod");
  EXPECT_TRUE(hostGroupSelected(*f.c, "prod"));
  EXPECT_FALSE(allHostsSelected(*f.c));
  // Favourites on and off again come back to the chosen group.
  toggleOnlyFavorites(*f.c);
  EXPECT_TRUE(st.OnlyFavorites);
  // While favourites are shown the group is not marked as selected, yet its name is kept; that is
  // how the second toggle can return to it.
  EXPECT_FALSE(hostGroupSelected(*f.c, "prod"));
  toggleOnlyFavorites(*f.c);
  EXPECT_EQ(f.c->HomeFilter, "prod");
  EXPECT_TRUE(hostGroupSelected(*f.c, "prod"));
  // A folder resets the group and favourites; a group or all hosts clears the folder.
  toggleOnlyFavorites(*f.c);
  chooseFolder(*f.c, "ops");
  EXPECT_EQ(f.c->ActiveFolderID, "ops");
  EXPECT_EQ(f.c->HomeFilter, "全部主机");
  EXPECT_FALSE(st.OnlyFavorites);
  // The group filter already says all hosts, but an active folder still narrows the list, so "all"
  // must not look selected.
  EXPECT_FALSE(allHostsSelected(*f.c));
  // Turning favourites on also drops the folder chosen just before.
  toggleOnlyFavorites(*f.c);
  EXPECT_TRUE(f.c->ActiveFolderID.empty());
  chooseFolder(*f.c, "ops");
  chooseHostGroup(*f.c, "dev");
  EXPECT_TRUE(f.c->ActiveFolderID.empty());
  chooseFolder(*f.c, "ops");
  chooseAllHosts(*f.c);
  EXPECT_TRUE(allHostsSelected(*f.c));

  // New folder: the host directory's folder dialog opens.
  int folderDialogs = 0;
  // Called first with no hook installed, which must be harmless; only the second call reaches the
  // counter.
  newFolderFromTray(*f.c);
  f.c->Hooks.newFolder = [&] { folderDialogs++; };
  newFolderFromTray(*f.c);
  EXPECT_EQ(folderDialogs, 1);
}

TEST(Tray, BroadcastTicksChangeTheBroadcastSet) {
  Fixture f;
  f.add("a", SessionState::Connected);
  auto b = f.add("b", SessionState::Connected);
  auto down = f.add("down", SessionState::Disconnected);
  f.c->ActiveTabIdx = 1;
  f.c->BroadcastMode = true;
  EXPECT_EQ(broadcastCount(*f.c), 0);
  // In broadcast mode a click flips the tick of that tab; outside it, the same click selects the
  // tab.
  clickTraySession(*f.c, 2);
  EXPECT_TRUE(b->InBroadcast);
  EXPECT_EQ(f.c->ActiveTabIdx, 1);  // ticking does not select
  EXPECT_EQ(broadcastCount(*f.c), 1);
  clickTraySession(*f.c, 1);
  clickTraySession(*f.c, 3);  // ticked, but a disconnected tab is not in the set
  EXPECT_TRUE(down->InBroadcast);
  // Three tabs are ticked but the count is 2, since a tab must be both ticked and connected. The
  // disconnected one keeps its tick.
  EXPECT_EQ(broadcastCount(*f.c), 2);
  clickTraySession(*f.c, 2);
  EXPECT_FALSE(b->InBroadcast);
  EXPECT_EQ(broadcastCount(*f.c), 1);
  // After b is unticked only the first tab is both ticked and connected, so the message names one
  // session.
  SendCommandToSession(*f.c, "uptime");
  EXPECT_EQ(f.c->Toasts.front().Text, "已广播至 1 个会话");

  f.c->BroadcastMode = false;
  // With the mode off a disconnected tab can still be selected, and its earlier tick is left
  // alone.
  clickTraySession(*f.c, 3);
  EXPECT_EQ(f.c->ActiveTabIdx, 3);
  EXPECT_TRUE(down->InBroadcast);
}

TEST(Tray, ForwardRulesAndEndpoints) {
  Fixture f;
  for (int i = 0; i < 6; i++) {
    core::PortForwardRule r;
    r.ID = "pf" + std::to_string(i);
    // Connections alternate so that the tray list can be seen to ignore them: it takes the first
    // four rules, pf0 to pf3, from both.
    r.ConnectionID = i % 2 ? "other" : "mine";
    r.Name = "rule " + std::to_string(i);
    r.Kind = "L";
    r.BindAddr = "127.0.0.1";
    r.BindPort = 8000 + i;
    r.TargetHost = "10.1.0.5";
    r.TargetPort = 5432;
    f.c->ForwardRules.push_back(r);
  }
  auto rules = trayForwardRules(*f.c);
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[3]->ID, "pf3");

  auto& st = f.c->Hooks;
  // Without a hook to ask, no rule counts as running.
  EXPECT_EQ(ActiveTunnelCount(*f.c), 0);
  st.ruleRunning = [](const std::string& id) { return id == "pf1" || id == "pf5"; };
  // pf5 is beyond the four rules the tray lists but still counts as an active tunnel.
  EXPECT_EQ(ActiveTunnelCount(*f.c), 2);
  std::vector<std::string> toggled;
  st.toggleRule = [&](const core::PortForwardRule& r) { toggled.push_back(r.ID); };
  f.c->ConnectingTunnels["pf0"] = true;
  clickTrayForwardRule(*f.c, f.c->ForwardRules[0]);  // being started: ignored
  clickTrayForwardRule(*f.c, f.c->ForwardRules[1]);
  // Set to false rather than erased: the value decides whether a click is ignored, not the
  // presence of the key.
  f.c->ConnectingTunnels["pf0"] = false;
  clickTrayForwardRule(*f.c, f.c->ForwardRules[0]);
  EXPECT_EQ(toggled, (std::vector<std::string>{"pf1", "pf0"}));

  struct Case {
    std::string kind, bind;
    std::int64_t port;
    bool mask;
    std::string want;
  };
  // R swaps the near and far labels, D names no target, and an unknown kind reads like L. Port 0
  // is written as an automatic port, and an IPv6 address gets brackets so its colons stay apart
  // from the port.
  const Case cases[] = {
      {"L", "127.0.0.1", 8080, false, "本机 127.0.0.1:8080 → 远端 10.1.0.5:5432"},
      {"R", "0.0.0.0", 9000, false, "远端 0.0.0.0:9000 → 本机 10.1.0.5:5432"},
      {"D", "127.0.0.1", 1080, false, "127.0.0.1:1080 → SOCKS5"},
      {"L", "127.0.0.1", 0, false, "本机 127.0.0.1:自动端口 → 远端 10.1.0.5:5432"},
      {"X", "::1", 8080, false, "本机 [::1]:8080 → 远端 10.1.0.5:5432"},
  };
  for (const auto& k : cases) {
    // Works on a copy, so the stored rule is unchanged for the masked check after the loop.
    core::PortForwardRule r = f.c->ForwardRules[0];
    r.Kind = k.kind;
    r.BindAddr = k.bind;
    r.BindPort = k.port;
    EXPECT_EQ(forwardRoute(*f.c, r), k.want) << k.kind;
  }
  f.c->PrivacyMask = true;
  EXPECT_EQ(forwardRoute(*f.c, f.c->ForwardRules[0]).find("10.1.0.5"), std::string::npos);

  auto local = f.add("shell", SessionState::Connected, true);
  auto web = f.add("web", SessionState::Connected);
  web->ConnCfg.Port = 2222;
  EXPECT_EQ(traySessionEndpoint(*f.c, *local), "本机 Shell");
  EXPECT_EQ(traySessionEndpoint(*f.c, *web).find("10.0.0."), std::string::npos);
  f.c->PrivacyMask = false;
  // The web tab is the second one added, hence the host ending in 2; the mask had hidden it just
  // above.
  EXPECT_EQ(traySessionEndpoint(*f.c, *web), "ops@10.0.0.2:2222");
}

TEST(CompactBar, LayoutAndTitle) {
  Fixture f;
  const TitleBarMeasures band{32, 0, 138, 32}, none{};
  // With a caption band at zoom 1 and a product name 60 px wide.
  auto l = compactTopBarLayout(*f.c, 400, band, 1, 60, 40);
  EXPECT_FLOAT_EQ(l.pad, 4);
  EXPECT_FLOAT_EQ(l.gap, 2);
  EXPECT_NEAR(l.btnW, 39.333f, 1e-3);
  EXPECT_NEAR(l.titleRoom, 61, 1e-3);
  EXPECT_EQ(l.shown, "Velmora");
  l = compactTopBarLayout(*f.c, 360, band, 1, 60, 40);
  // At this width the buttons are down to 32 and the title room is 43, less than the 60 the name
  // needs. The shown text goes empty while the full title is still reported.
  EXPECT_FLOAT_EQ(l.btnW, 32);
  EXPECT_NEAR(l.titleRoom, 43, 1e-3);
  EXPECT_EQ(l.shown, "");
  EXPECT_EQ(l.title, "Velmora");
  // Zoom 1.25: buttons are 35.2 px high and shrink toward 25.6 px wide.
  l = compactTopBarLayout(*f.c, 300, band, 1.25f, 60, 40);
  // Limits shrink with the zoom: 44 / 1.25 = 35.2 and 32 / 1.25 = 25.6.
  EXPECT_NEAR(l.btnH, 35.2f, 1e-3);
  EXPECT_NEAR(l.btnW, 25.6f, 1e-3);
  // Without a band the title room is W - 231.
  for (float w : {290.0f, 291.0f, 600.0f}) {
    l = compactTopBarLayout(*f.c, w, none, 1, 60, 40);
    EXPECT_FLOAT_EQ(l.btnW, 44);
    EXPECT_NEAR(l.titleRoom, w - 231, 1e-3);
    EXPECT_EQ(l.shown.empty(), w < 291) << w;
  }
  // Section titles on the hub, the product name with a session open.
  f.c->HubSection = 2;
  EXPECT_EQ(compactTopBarLayout(*f.c, 600, none, 1, 60, 40).shown, "端口转发");
  f.c->PrivacyMask = true;
  l = compactTopBarLayout(*f.c, 600, none, 1, 60, 40);
  EXPECT_EQ(l.shown, "已脱敏 · 端口转发");
  EXPECT_TRUE(l.masked);
  // Too narrow for the title, wide enough for the mask word.
  l = compactTopBarLayout(*f.c, 280, none, 1, 60, 40);
  EXPECT_EQ(l.shown, "已脱敏");
  f.add("web", SessionState::Connected);
  f.c->ActiveTabIdx = 1;
  f.c->PrivacyMask = false;
  // The hub section is still set, so this shows that an active session takes precedence over it.
  EXPECT_EQ(compactTopBarLayout(*f.c, 600, none, 1, 60, 40).shown, "Velmora");
}

TEST(CompactBar, SheetSessionRows) {
  Fixture f;
  f.add("a", SessionState::Connected);
  auto b = f.add("b", SessionState::Connected);
  f.c->ActiveTabIdx = 1;
  bool sheet = true;
  f.c->BroadcastMode = true;
  // The sheet flag is passed by reference. Ticking leaves the sheet open so further tabs can be
  // ticked; selecting a tab closes it.
  compactSessionClick(*f.c, 2, sheet);
  EXPECT_TRUE(b->InBroadcast);
  EXPECT_TRUE(sheet);
  EXPECT_EQ(f.c->ActiveTabIdx, 1);
  f.c->BroadcastMode = false;
  compactSessionClick(*f.c, 2, sheet);
  EXPECT_FALSE(sheet);
  EXPECT_EQ(f.c->ActiveTabIdx, 2);
}

// Draws the top bar and the tray without a GPU: every branch of both views
// runs (menus open, broadcast mode, rules, folders, transfers) and the tab
// menu's open flag is kept in step with its popup.
TEST(TopBar, DrawsEveryStateHeadless) {
  Fixture f;
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(1360, 840);
  // Keeps ImGui from reading or writing a settings file, which could carry window state between
  // runs.
  io.IniFilename = nullptr;
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Asking for the pixels builds the font atlas, which has to exist before the first frame when no
  // render backend does it. The pixels themselves are not used.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  Frame fr;
  double now = 0;
  // Draws one whole frame at the given width. ImGui's time step and the clock given to the frame
  // both advance by 1/60 s, so the two stay in step.
  auto draw = [&](float width) {
    io.DisplaySize = ImVec2(width, 840);
    io.DeltaTime = 1.0f / 60;
    now += 1.0 / 60;
    ImGui::NewFrame();
    fr.Begin(width, 840, now);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(io.DisplaySize);
    ImGui::Begin("workspace-root", nullptr, ImGuiWindowFlags_NoDecoration);
    theme::Palette p = f.c->workspacePalette(true);
    // Of the widths used below, 1360 and 900 take the wide layout and 600 the compact one.
    if (width >= 820) {
      renderSeamlessTopBar(*f.c, fr, p, 42);
      renderRecessedTray(*f.c, fr, p, ImVec2(0, 42), ImVec2(220, 830));
    } else {
      // The sheet flag lives in the frame under this key and starts open. Later code closes the
      // sheet by writing to the same key between frames.
      bool& sheet = fr.Local("compact-navigation", true);
      renderCompactTopBar(*f.c, fr, p, sheet, 52);
      renderCompactNavigation(*f.c, fr, p, sheet);
    }
    ImGui::End();
    fr.End();
    ImGui::Render();
  };
  draw(1360);  // hub, no sessions

  f.c->Connections = {conn("a", "prod", "ops", true), conn("b", "", "db", false)};
  f.c->Folders = {folder("ops", ""), folder("db", "ops")};
  // Six rules are more than the four the tray lists, and the one marked as connecting is among
  // those four.
  f.c->ForwardRules.resize(6);
  for (std::size_t i = 0; i < 6; i++) {
    f.c->ForwardRules[i].ID = "pf" + std::to_string(i);
    f.c->ForwardRules[i].Kind = "D";
  }
  f.c->ConnectingTunnels["pf2"] = true;
  deskState(*f.c).SyncSettings.Backend = "webdav";
  deskState(*f.c).SyncSettings.ConflictCount = 1;
  f.c->Transfers->Items.push_back({"xf", "s", "a", TransferStatus::Running, 2048});
  f.c->PrivacyMask = true;
  draw(1360);
  f.add("connecting", SessionState::Connecting);
  auto up = f.add("connected", SessionState::Connected, true);
  up->RTTText = "12ms";
  f.add("down", SessionState::Disconnected);
  f.c->ActiveTabIdx = 2;
  up->TabMenuOpen = true;
  // Several frames, because the flag must survive both the opening of the popup and the frames
  // after it.
  for (int i = 0; i < 3; i++) draw(1360);
  EXPECT_TRUE(up->TabMenuOpen);
  f.c->BroadcastMode = true;
  draw(900);
  draw(600);
  draw(600);
  f.c->ActiveTabIdx = 0;
  draw(600);
  fr.Local("compact-navigation") = false;  // the sheet closes its modal popup
  draw(600);
  f.c->ActiveTabIdx = 2;
  draw(1360);
  up->TabMenuOpen = true;  // raised again from outside: opens under the tab
  draw(1360);
  draw(1360);
  EXPECT_TRUE(up->TabMenuOpen);
  // A click beside the menu closes it and clears the flag.
  io.MousePos = ImVec2(1000, 600);
  // The pointer is moved a frame before the press, and press and release get frames of their own,
  // since ImGui detects a click from changes between frames.
  draw(1360);
  io.MouseDown[0] = true;
  draw(1360);
  io.MouseDown[0] = false;
  draw(1360);
  draw(1360);
  EXPECT_FALSE(up->TabMenuOpen);
  ImGui::DestroyContext(ctx);
}

}  // namespace
}  // namespace workspace
