/*
 * Rebuilds the tabs of the stored snapshot by passing work back and forth between background tasks
 * and the UI thread. One task reads the snapshot; the UI thread then creates the local tab
 * objects, a second task starts their shells, and a last UI step appends the tabs in snapshot
 * order. The local tabs travel in a shared map keyed by their snapshot index. Each step locks a
 * weak pointer and checks for a closed controller before it goes on, and must either call finish
 * or hand it to the next step, or waiters on the signal would hang.
 */
#include "internal/ui/session/localshell.h"
#include "internal/ui/session/restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "internal/core/id.h"
#include "internal/platform/folders.h"
#include "internal/storage/store.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/session/panes.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

// False for an empty path and when stat fails. stat follows links, so a link to a directory counts
// as one.
bool isDir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One local tab being rebuilt off the UI thread.
struct restoreLocalTab {
  SessionTabPtr tab;
  // Built on the UI thread, since it reads the controller; the background task works from this
  // copy.
  widgets::TerminalOptions opts;
  // May be set although the tab has panes, when some of them started before one failed.
  std::optional<core::Error> err;
};

using localTabs = std::map<std::size_t, restoreLocalTab>;

// For tabs that did not reach the controller's session list: their terminals and background
// signals have to be ended here.
void releaseLocalTabs(localTabs& tabs) {
  for (auto& [i, lt] : tabs) {
    closeTreeResources(lt.tab->RootPane.get());
    if (lt.tab->StopBgCancel) lt.tab->StopBgCancel();
  }
}

void installRestoredTabs(Controller& c, const storage::WorkspaceSnapshot& snap, localTabs& locals,
                         const std::string& defaultDir, const std::string& toastID) {
  // Decided before the loop, which fills Sessions itself. If the user has already opened a tab or
  // changed the workspace, the restored tabs are merely appended and layout, stage and active tab
  // stay.
  const bool first = c.Sessions.empty() && !c.snapshotTouched;
  if (first) {
    c.ShowWing = snap.ShowWing;
    c.SftpRightSide = snap.SftpRightSide;
    // Any stage other than 1 comes back as 0, so a saved 2 is dropped.
    c.StageMode = snap.StageMode == 1 ? 1 : 0;
  }
  // Holds pointers into the connection list, so that list must not change while the loop runs.
  std::map<std::string, const core::Connection*> byID;
  for (const auto& conn : c.Connections) byID[conn.ID] = &conn;
  // A missing vault counts as locked.
  const bool locked = !c.Vault || c.Vault->IsLocked();
  int restored = 0, skipped = 0, activePos = 0;
  // The conditional produces a temporary copy even when tabs are stored; binding it to the
  // reference keeps it alive for the loop.
  const auto& entries = snap.Tabs ? *snap.Tabs : std::vector<storage::SnapshotTab>{};
  for (std::size_t i = 0; i < entries.size(); i++) {
    const auto& e = entries[i];
    SessionTabPtr tab;
    if (e.IsLocal) {
      auto it = locals.find(i);
      // Without a single pane there is nothing to show. The tab is dropped, so its background
      // signal is cancelled here.
      if (it == locals.end() || !it->second.tab->RootPane) {
        if (it != locals.end() && it->second.tab->StopBgCancel) it->second.tab->StopBgCancel();
        skipped++;
        continue;
      }
      tab = it->second.tab;
      // Some panes did start, so the tab is kept with those and the user is told about the rest.
      if (it->second.err) {
        c.PushToast(ToastKind::Error, "恢复本机分屏失败：" + vault::SanitizeLogText(it->second.err->Message()));
      }
      std::vector<std::shared_ptr<widgets::Terminal>> terms;
      for (auto* leaf : tab->RootPane->AllLeaves()) {
        if (leaf->Term) terms.push_back(leaf->Term);
      }
      // The terminal options were built before the background step, so the current appearance is
      // applied to the finished terminals.
      c.applyTerminalAppearance(terms);
      c.Sessions.push_back(tab);
      if (c.Hooks.startSessionMetrics) c.Hooks.startSessionMetrics(tab, nullptr);
    } else {
      auto it = e.ConnectionID.empty() ? byID.end() : byID.find(e.ConnectionID);
      if (it == byID.end()) {
        skipped++;
        continue;
      }
      const core::Connection& conn = *it->second;
      tab = std::make_shared<SessionTab>();
      tab->ID = core::NewID("sess");
      tab->Title = conn.Name;
      tab->ConnCfg = conn;
      tab->LocalCWD = !e.LocalCWD.empty() ? e.LocalCWD : defaultDir;
      // The host's own initial directory passes the same check as the saved one: a saved "-rf /"
      // is refused and "/srv" takes its place, and if both fail the directory stays empty.
      tab->RemoteCWD = safeSnapshotRemoteDir(e.RemoteCWD);
      if (tab->RemoteCWD.empty()) tab->RemoteCWD = safeSnapshotRemoteDir(conn.InitialDir);
      tab->restorePanes = restoredPaneCount(e.PaneCount);
      tab->InBroadcast = true;
      c.Sessions.push_back(tab);
      // The tab is listed but not dialled while its credentials cannot be opened. It still gets a
      // background signal derived from the controller's.
      if (locked) {
        auto [stop, cancel] = core::WithCancel(c.ClosedSignal());
        tab->StopBg = stop;
        tab->StopBgCancel = cancel;
        tab->State = SessionState::Disconnected;
        tab->ErrorMsg = "请先解锁凭据保险箱";
      } else {
        startSSHDial(c, tab, "正在恢复 SSH 连接…");
      }
    }
    restored++;
    // The saved index counts from 1 over all entries, but skipped ones shift the positions. With
    // entry 1 skipped and saved index 2, the active position becomes 1; if the active entry itself
    // was skipped it stays 0.
    if (snap.ActiveTabIdx == std::int64_t(i) + 1) activePos = int(c.Sessions.size());
  }
  if (first) {
    // The active tab comes back in the stage view the snapshot kept.
    if (activePos >= 1 && activePos <= int(c.Sessions.size())) {
      c.Sessions[std::size_t(activePos - 1)]->StageMode = c.StageMode;
    }
    c.SwitchActiveTab(activePos);
  }
  c.SaveWorkspaceSnapshotAsync();
  if (skipped > 0) {
    c.FinishToast(toastID, ToastKind::Info,
                  "已恢复 " + std::to_string(restored) + " 个会话标签，跳过 " + std::to_string(skipped) + " 个");
  } else if (restored > 0) {
    c.FinishToast(toastID, ToastKind::Success, "已恢复 " + std::to_string(restored) + " 个会话标签");
  } else {
    c.DismissToast(toastID);
  }
}

// Builds the local tabs, prepares their panes in the background and installs
// everything on the UI thread. `finish` ends the restore's signal.
void restoreSnapshot(Controller& c, storage::WorkspaceSnapshot snap, core::CancelFunc finish,
                     const std::string& toastID) {
  // Shared because the task and the step it posts both need the map, whichever of them ends up
  // releasing it.
  auto locals = std::make_shared<localTabs>();
  if (snap.Tabs) {
    for (std::size_t i = 0; i < snap.Tabs->size(); i++) {
      if (!(*snap.Tabs)[i].IsLocal) continue;
      auto tab = newLocalSessionTab(c.ClosedSignal());
      restoreLocalTab lt;
      lt.opts = buildTerminalOptions(c, tab, nullptr, "");
      lt.tab = std::move(tab);
      locals->emplace(i, std::move(lt));
    }
  }
  // Weak, so that queued work does not keep a closed controller alive.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // Copied here because the task must not read the preferences off the UI thread.
  const std::string defaultDir = c.Prefs.LocalDefaultDir;
  c.Tasks.Go([weak, snap = std::move(snap), locals, defaultDir, finish, toastID](const core::Context&) mutable {
    for (auto& [i, lt] : *locals) {
      const auto& e = (*snap.Tabs)[i];
      std::string dir = restoreLocalDirectory(e.LocalCWD, defaultDir);
      if (auto st = prepareLocalPanes(*lt.tab, dir, restoredPaneCount(e.PaneCount), lt.opts); !st) {
        lt.err = st.error();
      }
    }
    // Starting shells takes time and the controller may have gone meanwhile. The panes exist by
    // now, so giving up means closing them.
    auto self = weak.lock();
    if (!self || self->Closed()) {
      releaseLocalTabs(*locals);
      finish();
      return;
    }
    self->PostUI([weak, snap = std::move(snap), locals, defaultDir, finish, toastID] {
      // Checked once more, since the controller can close between posting this step and running
      // it.
      auto s = weak.lock();
      if (!s || s->Closed()) {
        releaseLocalTabs(*locals);
      } else {
        installRestoredTabs(*s, snap, *locals, defaultDir, toastID);
      }
      finish();
    });
  });
}

}  // namespace

std::string restoreLocalDirectory(const std::string& wanted, const std::string& fallback) {
  if (isDir(wanted)) return wanted;
  if (isDir(fallback)) return fallback;
  return platform::UserHomeDir();
}

// Clamps before narrowing: 4294967297 becomes 4, where a cast to int first would have wrapped it
// to 1.
int restoredPaneCount(long long count) { return int(std::clamp<long long>(count, 1, kMaxPanes)); }

// One refused byte rejects the whole path rather than being cut out, which would name a different
// directory. Other bytes from 0x80 up pass, so "/café" with its C3 A9 is kept.
std::string safeSnapshotRemoteDir(const std::string& dir) {
  if (!dir.empty() && dir[0] == '-') return {};
  for (std::size_t i = 0; i < dir.size(); i++) {
    unsigned char ch = static_cast<unsigned char>(dir[i]);
    if (ch < 0x20 || ch == 0x7F) return {};
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (ch == 0xC2 && i + 1 < dir.size()) {
      unsigned char next = static_cast<unsigned char>(dir[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return {};
    }
  }
  return dir;
}

core::Context RestoreWorkspaceTabs(Controller& c) {
  auto [done, finish] = core::WithCancel(core::Context::Background());
  const std::string toastID = c.PushToast(ToastKind::Loading, "正在恢复会话标签…");
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // Used in the task after the weak pointer has been locked, and that lock is held until the load
  // returns.
  storage::Store* store = c.Store.get();
  c.Tasks.Go([weak, store, finish, toastID](const core::Context&) {
    auto self = weak.lock();
    if (!self || self->Closed()) {
      finish();
      return;
    }
    auto snap = store->LoadWorkspaceSnapshot(core::Context::Background());
    if (self->Closed()) {
      finish();
      return;
    }
    self->PostUI([weak, snap = std::move(snap), finish, toastID]() mutable {
      auto s = weak.lock();
      if (s && !s->Closed()) {
        if (!snap) {
          s->FinishToast(toastID, ToastKind::Error,
                         "读取会话快照失败：" + vault::SanitizeLogText(snap.error().Message()));
        } else if (snap->has_value()) {
          // finish goes along to the next steps. Falling through to the call below would end the
          // signal before the tabs are in place.
          restoreSnapshot(*s, std::move(**snap), finish, toastID);
          return;
        } else {
          s->DismissToast(toastID);
        }
      }
      finish();
    });
  });
  return done;
}

}  // namespace workspace
