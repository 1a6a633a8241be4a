/*
 * Keeps a remote tab's file pane in the directory its terminal reports. A background loop only
 * keeps time: each tick posts a check to the UI thread, which compares the terminal's directory
 * with the last one followed. On a move the check calls the navigation hook or, when none is set,
 * lists the directory in a background task and posts the result back.
 */
#include "internal/ui/session/follower.h"

#include <algorithm>
#include <memory>

#include "internal/core/strings.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/vault/masking.h"

namespace workspace {

namespace {

// Without the file panes' own navigation: re-reads the tab's remote list at
// `dir` in the background and shows it when the tab is still there.
void listRemoteDir(Controller& c, const SessionTabPtr& tab, const std::string& dir) {
  auto& d = tabDial(*tab);
  auto svc = d.SFTPSvc;
  if (!svc) return;
  tab->RemoteCWD = dir;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Tasks.Go([weak, tab, svc, dir](const core::Context& ctx) {
    auto entries = svc->ListRemoteDir(ctx, dir);
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    self->PostTabUI(tab, [weak, tab, svc, dir, entries = std::move(entries)]() mutable {
      auto c = weak.lock();
      // The listing may arrive late: once the service was replaced or RemoteCWD moved on, it is
      // dropped, or old entries would show under another directory.
      if (!c || c->Closed() || !tab->Dial || tab->Dial->SFTPSvc != svc || tab->RemoteCWD != dir) return;
      auto& d = *tab->Dial;
      if (entries) {
        d.RemoteFiles = std::move(*entries);
        d.SFTPError.clear();
      } else {
        d.RemoteFiles.clear();
        d.SFTPError = vault::SanitizeLogText(entries.error().Message());
      }
      // One flag per entry of RemoteFiles, so the two are resized together, also to zero after an
      // error.
      d.RemoteMenus.assign(d.RemoteFiles.size(), false);
    });
  });
}

}  // namespace

bool followTerminalDirectory(Controller& c, const SessionTabPtr& tab, std::string& last) {
  if (!tab || tab->StopBg.Done()) return false;
  if (std::find(c.Sessions.begin(), c.Sessions.end(), tab) == c.Sessions.end()) return false;
  auto term = tab->PrimaryTerminal();
  if (!term || !tab->Dial || !tab->Dial->SFTPSvc || tab->PathEditMode) return false;
  const std::string dir = core::TrimmedCopy(term->WorkingDirectory());
  if (dir.empty() || dir == last || dir.front() != '/') return false;
  // Recorded before navigating, so a directory that cannot be listed is not tried again on each
  // tick.
  last = dir;
  if (c.Hooks.navigateRemoteDir) {
    c.Hooks.navigateRemoteDir(tab, dir);
  } else {
    listRemoteDir(c, tab, dir);
  }
  return true;
}

void runSessionOSCSyncLoop(Controller& c, const SessionTabPtr& tab) {
  std::weak_ptr<Controller> weak = c.weak_from_this();
  const core::Context stop = tab->StopBg;
  c.Tasks.Go([weak, tab, stop](const core::Context& ctx) {
    // The last directory followed; read and written on the UI thread only.
    auto last = std::make_shared<std::string>();
    // Joins the task's context with the tab's stop signal, so either one ends the wait without
    // sitting out the tick.
    auto [both, cancel] = core::WithCancel(ctx);
    core::DoneRegistration onStop = stop.OnDone(cancel);
    while (!both.WaitFor(kFollowerTick)) {
      auto self = weak.lock();
      if (!self || self->Closed()) break;
      // Most ticks find the same directory: only a move redraws.
      self->PostUIWhenChanged(tab, [weak, tab, last] {
        auto c = weak.lock();
        if (!c || c->Closed()) return false;
        return followTerminalDirectory(*c, tab, *last);
      });
    }
    cancel();
  });
}

}  // namespace workspace
