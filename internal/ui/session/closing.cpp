// Closing session tabs behind their guards, releasing every resource of a
// tab, and sending command lines from the command capsule.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "internal/core/strings.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/session/panes.h"
#include "internal/ui/workspace/transfers.h"
#include "internal/vault/vault.h"

namespace workspace {

// Needs at least one reason, a positive count or a file name; with neither, the sentence would
// have a gap in the middle. Both together are joined by " 与 ".
std::string closeGuardMessage(int runningTransfers, const std::string& unsavedEditor) {
  std::string reasons;
  if (runningTransfers > 0) reasons = std::to_string(runningTransfers) + " 项进行中的传输";
  if (!unsavedEditor.empty()) {
    if (!reasons.empty()) reasons += " 与 ";
    reasons += "未保存文件 (" + unsavedEditor + ")";
  }
  return "当前存在 " + reasons + "，关闭后未完成内容将丢失。";
}

std::optional<PendingCloseGuardDialog> sessionCloseGuard(Controller& c, const SessionTabPtr& tab) {
  auto& cs = connectState(c);
  int running = runningTransfers(c, tab->ID);
  // The editor hook is optional; while it is unset, no file counts as unsaved.
  std::string unsaved = cs.unsavedEditor ? cs.unsavedEditor(*tab) : std::string();
  if (running <= 0 && unsaved.empty()) return std::nullopt;
  PendingCloseGuardDialog g;
  g.Title = "确认关闭会话 · " + tab->Title;
  g.Message = closeGuardMessage(running, unsaved);
  g.ConfirmLabel = "强制关闭";
  // The guard is stored on the Controller or in the tab's own state, so strong captures would make
  // these objects keep themselves alive.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  std::weak_ptr<SessionTab> wtab = tab;
  g.OnConfirm = [weak, wtab] {
    auto ctl = weak.lock();
    auto t = wtab.lock();
    if (!ctl || !t) return;
    // The position is looked up again on confirmation, because tabs may have closed or shifted
    // while the question was open.
    if (int n = sessionTabIndex(*ctl, t.get()); n > 0) CloseTabForce(*ctl, n);
  };
  return g;
}

// Counts under the queue's lock, so callers must not already hold q.Mu. The result is a snapshot;
// a transfer may end right afterwards.
int runningTransfers(Controller& c, const std::string& sessionID) {
  auto& q = *c.Transfers;
  std::lock_guard l(q.Mu);
  return int(std::count_if(q.Items.begin(), q.Items.end(), [&](const TransferItem& t) {
    return t.SessionID == sessionID && transferUnderWay(t.Status);
  }));
}

// The resolver may be called after its tab has closed, so it holds weak references and fails with
// a message once either is gone. The locked pointers keep gate and tab alive while the question
// waits.
sftp::ConflictResolver transferConflictResolver(Controller& c, const SessionTabPtr& tab) {
  std::weak_ptr<QuestionGate> weakGate = connectState(c).Gate;
  std::weak_ptr<SessionTab> weakTab = tab;
  return [weakGate, weakTab](const core::Context& ctx,
                             const sftp::ConflictPrompt& q) -> core::Result<sftp::ConflictAnswer> {
    auto gate = weakGate.lock();
    auto t = weakTab.lock();
    if (!gate || !t) return core::Fail("会话已关闭");
    auto r = gate->promptConflict(ctx, t, q);
    if (!r) return core::Fail(r.error());
    return sftp::ConflictAnswer{r->action, r->applyAll};
  };
}

// Tab numbers start at 1, and others are ignored. A tab with nothing to lose closes at once.
void RequestCloseTab(Controller& c, int n) {
  if (n < 1 || n > int(c.Sessions.size())) return;
  auto tab = c.Sessions[std::size_t(n - 1)];
  auto guard = sessionCloseGuard(c, tab);
  if (!guard) {
    CloseTabForce(c, n);
    return;
  }
  // The question goes to the window that shows the tab: the main one here, otherwise the pop-out,
  // which is brought up and redrawn.
  if (!tab->DetachedWin || tab->DetachedWin->Destroyed()) {
    c.PendingCloseGuard = std::move(guard);
    return;
  }
  tabDial(*tab).closeGuard = std::move(guard);
  tab->DetachedWin->Show();
  tab->DetachedWin->Invalidate();
}

void CloseTabForce(Controller& c, int n) {
  if (n < 1 || n > int(c.Sessions.size())) return;
  // This copy keeps the tab alive past the erase below; the toast still needs its title.
  auto tab = c.Sessions[std::size_t(n - 1)];
  auto win = std::move(tab->DetachedWin);
  // Cleared before Destroy, so whatever runs during it finds a tab without a window.
  tab->DetachedWin = nullptr;
  tabDial(*tab).closeGuard.reset();
  if (win && !win->Destroyed()) win->Destroy();
  closeSessionResources(c, *tab);
  c.Sessions.erase(c.Sessions.begin() + (n - 1));
  // Taken before the index is adjusted. With three tabs, closing 1 while 3 is active gives 2;
  // closing the active 3 is clamped to 2; closing the active 2 keeps 2, now the right neighbour.
  const bool wasActive = n == c.ActiveTabIdx;
  if (n < c.ActiveTabIdx) c.ActiveTabIdx--;
  if (c.ActiveTabIdx > int(c.Sessions.size())) c.ActiveTabIdx = int(c.Sessions.size());
  // The tab shown in the closed one's place shows its own stage view.
  if (auto act = c.ActiveSession(); wasActive && act) c.StageMode = act->StageMode;
  if (c.ActiveTabIdx == 0) {
    c.FocusMode = false;
  } else if (auto& act = c.Sessions[std::size_t(c.ActiveTabIdx - 1)];
             act->DetachedWin && !act->DetachedWin->Destroyed()) {
    c.FocusMode = false;
  }
  c.SaveWorkspaceSnapshotAsync();
  c.PushToast(ToastKind::Info, "已断开并关闭会话：" + tab->Title);
}

void closeSessionResources(Controller& c, SessionTab& tab) {
  // Transfers waiting on a name-conflict question stop before their
  // connection goes.
  connectState(c).Gate->cancelConflictsOf(&tab);
  auto& d = tabDial(tab);
  d.dialContext.reset();
  // Moved out first, so the cancel function can't be run a second time from the tab.
  if (auto cancel = std::move(tab.CancelDial)) cancel();
  tab.CancelDial = nullptr;
  tab.OpenPTY = nullptr;
  if (tab.StopBgCancel) tab.StopBgCancel();
  // The pane tree closes its own terminals; Term is closed directly only when there is no tree.
  if (tab.RootPane) {
    closeTreeResources(tab.RootPane.get());
  } else if (tab.Term) {
    tab.Term->Close();
  }
  // Results are dropped so that one failed close doesn't keep the remaining ones from running.
  if (tab.PTY) (void)tab.PTY->Close();
  if (d.SFTPSvc) (void)d.SFTPSvc->Close();
  if (d.FilesRes) (void)d.FilesRes->CloseAll();
  if (d.DialRes) (void)d.DialRes->CloseAll();
}

int broadcastCount(const Controller& c) {
  int n = 0;
  for (const auto& t : c.Sessions) n += t->InBroadcast && t->State == SessionState::Connected;
  return n;
}

void rememberCommand(Controller& c, std::string_view cmd) {
  auto& h = connectState(c).History;
  rememberCommand(h, cmd);
  c.CommandHistIdx = h.cursor;
}

void SendCommandToSession(Controller& c, const std::string& line, const SessionTabPtr& target) {
  // Even a blank line counts as activity for the vault.
  if (c.Vault) c.Vault->TouchActivity();
  std::string cmd = core::TrimmedCopy(line);
  if (cmd.empty()) return;
  // Stored before the target is checked, so a command that reaches no session can still be
  // recalled.
  rememberCommand(c, cmd);
  std::string bytes = cmd + "\r";
  // Broadcasting ignores target, and a session is counted only if it has a terminal to receive the
  // input.
  if (c.BroadcastMode) {
    int count = 0;
    for (const auto& t : c.Sessions) {
      if (!t->InBroadcast || t->State != SessionState::Connected) continue;
      if (auto term = t->PrimaryTerminal()) {
        term->QueueInput(bytes);
        ++count;
      }
    }
    char text[64];
    std::snprintf(text, sizeof text, "已广播至 %d 个会话", count);
    c.PushToast(ToastKind::Success, text);
    return;
  }
  // A pop-out window's capsule addresses its own tab.
  SessionTabPtr tab = target ? target : c.ActiveSession();
  if (!tab || tab->State != SessionState::Connected) return;
  if (auto term = tab->PrimaryTerminal()) term->QueueInput(bytes);
}

}  // namespace workspace
