/*
 * Moves a session tab between the main window and a window of its own while the tab stays in the
 * controller's session list. The link is kept twice, in the tab's DetachedWin and in the
 * controller's DetachedMap under the tab's ID, and both change together. A window ends either by
 * docking back, which clears the link before destroying it, or by being closed, where the close
 * request may first refuse and the closed callback then unlinks the tab. The callbacks hold weak
 * pointers, so each checks that its objects still exist.
 */
#include "internal/ui/snippets/snippets.h"
#include "internal/ui/shell/popout.h"

#include <SDL_scancode.h>

#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/kit/primitives.h"
#include "internal/ui/root/views.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/stage/stage_view.h"
#include "internal/ui/theme/backdrop.h"
#include "internal/ui/workspace/controller.h"
#include "internal/ui/workspace/deskstate.h"

namespace workspace {

namespace {

bool liveWindow(const std::shared_ptr<Window>& w) { return w && !w->Destroyed(); }

void redrawMain(Controller& c) {
  if (c.Win && !c.Win->Destroyed()) c.Win->Invalidate();
}

}  // namespace

void InstallPopOutWindows(Controller& c, WindowFactory factory) {
  // The hooks live inside the controller, so a shared pointer captured here would keep it alive
  // for good.
  std::weak_ptr<Controller> weak = c.weak_from_this();
  c.Hooks.popOut = [weak, factory](const SessionTabPtr& tab) {
    if (auto self = weak.lock()) PopOutSessionWindow(*self, factory, tab);
  };
  c.Hooks.dockBack = [weak](const SessionTabPtr& tab) {
    if (auto self = weak.lock()) DockBackSession(*self, tab);
  };
}

void PopOutSessionWindow(Controller& c, const WindowFactory& factory, const SessionTabPtr& tab) {
  if (!tab || !c.Win || c.Win->Destroyed() || !factory) return;
  if (liveWindow(tab->DetachedWin)) {
    tab->DetachedWin->Show();
    tab->DetachedWin->Focus();
    return;
  }
  WindowOptions o;
  o.Title = "Velmora · " + displaySessionName(tab->ConnCfg, tab->Title, c.PrivacyMask);
  o.Width = 1120;
  o.Height = 720;
  o.MinWidth = 720;
  o.MinHeight = 460;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  std::weak_ptr<SessionTab> wtab = tab;
  // The window, once made (its callbacks must not keep it alive).
  auto self = std::make_shared<std::weak_ptr<Window>>();
  auto view = [weak, wtab](Frame& f) {
    auto ctl = weak.lock();
    auto t = wtab.lock();
    if (ctl && t && !ctl->Closed()) renderDetachedWindowView(*ctl, f, t);
  };
  // Runs for every way the window ends. If the tab no longer points at this window, as when
  // DockBackSession has cleared the link, it leaves the tab alone, so docking neither closes the
  // tab nor shows the toast.
  auto onClosed = [weak, wtab, self] {
    auto ctl = weak.lock();
    auto t = wtab.lock();
    auto win = self->lock();
    if (!ctl || !t || !win || t->DetachedWin != win) return;
    t->DetachedWin = nullptr;
    tabDial(*t).closeGuard.reset();
    ctl->DetachedMap.erase(t->ID);
    if (ctl->Closed()) return;
    if (t->closeWithWindow) {
      // An index of 0 or less means there is no tab here to close.
      if (int n = sessionTabIndex(*ctl, t.get()); n > 0) CloseTabForce(*ctl, n);
    } else {
      ctl->PushToast(ToastKind::Info, "独立窗口已合并回主工作台：" + t->Title);
    }
    redrawMain(*ctl);
  };
  auto win = factory(o, view, onClosed);
  if (!win) return;
  *self = win;
  // Returning true lets the window close. A tab that merely merges back needs no question, and
  // neither does an application that is quitting. Otherwise the guard is worked out anew on each
  // attempt, and while there is one it is stored on the tab and the window stays open to draw it.
  win->SetCloseRequest([weak, wtab, self] {
    auto ctl = weak.lock();
    auto t = wtab.lock();
    auto w = self->lock();
    if (!ctl || !t || !w || !t->closeWithWindow || ctl->Quitting || t->DetachedWin != w) return true;
    auto guard = sessionCloseGuard(*ctl, t);
    if (!guard) return true;
    tabDial(*t).closeGuard = std::move(guard);
    w->Invalidate();
    return false;
  });
  tab->DetachedWin = win;
  // Focus mode is left only if the departing tab is the active one.
  if (c.ActiveSession() == tab) c.FocusMode = false;
  c.DetachedMap[tab->ID] = win;
  redrawMain(c);
}

void DockBackSession(Controller& c, const SessionTabPtr& tab) {
  if (!tab) return;
  // The local pointer keeps the window alive through Destroy below, while the tab's own link is
  // already empty when the closed callback compares it.
  auto win = std::move(tab->DetachedWin);
  tab->DetachedWin = nullptr;
  tabDial(*tab).closeGuard.reset();
  // A docked tab is an ordinary one again: closing a later window of its own merges it back
  // instead of ending the session.
  tab->closeWithWindow = false;
  c.DetachedMap.erase(tab->ID);
  if (liveWindow(win)) win->Destroy();
  if (int n = sessionTabIndex(c, tab.get()); n > 0) c.SwitchActiveTab(n);
  if (c.Win && !c.Win->Destroyed()) {
    c.Win->Show();
    c.Win->Focus();
  }
  redrawMain(c);
}

void renderDetachedWindowView(Controller& c, Frame& f, const SessionTabPtr& tab) {
  // Palette, fonts and zoom as in the main window.
  const bool dark = c.isDark();
  const theme::Palette pal = c.workspacePalette(dark);
  theme::ApplyPaletteWithFontFamily(f, c.uiFontFamily(), pal);
  f.theme.MonoFamily = c.terminalFont().Family;
  // A zoom outside 0.8 to 1.5 is ignored rather than clamped, so a stored 2.0 leaves the frame's
  // zoom as it was.
  if (c.Prefs.UIZoom >= 0.8f && c.Prefs.UIZoom <= 1.5f) f.Zoom = c.Prefs.UIZoom;
  // This window's own shortcuts.
  if (ctrlKey(SDL_SCANCODE_J, false)) toggleSnippetsModal(c, tab);
  if (ctrlKey(SDL_SCANCODE_COMMA, true)) {
    if (c.Win && !c.Win->Destroyed()) {
      c.Win->Show();
      c.Win->Focus();
    }
    c.OpenSettings();
    redrawMain(c);
  }
  // Backdrop, wallpaper, the island with the stage, the tab's own dialogs;
  // toasts above.
  DetachedWindowContent(c, f, tab, pal);
  renderToastOverlay(
      f, c.Toasts, [&c](const std::string& id) { c.DismissToast(id); }, pal);
}

}  // namespace workspace
