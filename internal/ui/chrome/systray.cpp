/*
 * Keeps the workspace reachable and guards its exit. The tray's tooltip and menu are rebuilt from
 * the Controller, and a stored signature of what they show lets the per-frame check skip the
 * rebuild while nothing has changed. Menu clicks and window callbacks hold the Controller weakly,
 * so they do nothing, or let the window close, once it is gone. The tray's quit entry and the
 * window's close request check the same two things, transfers under way and unsaved editors. Both
 * end either in a confirmation stored on the Controller or in the exit itself.
 */
#include "internal/ui/chrome/systray.h"

#include <algorithm>

#include "internal/ui/chrome/topbar.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/workspace/controller.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

// What the tray shows, to see whether it changed.
struct TraySignature {
  std::size_t sessions = 0;
  int tunnels = 0;
  bool locked = false, mask = false;
  std::vector<std::string> hosts;
  bool operator==(const TraySignature&) const = default;
};

// Must cover what buildTrayMenu and trayTooltip draw: something they show but this leaves out
// would stay stale in the tray until another part changes.
TraySignature traySignature(Controller& c) {
  TraySignature s;
  s.sessions = c.Sessions.size();
  s.tunnels = ActiveTunnelCount(c);
  s.locked = !c.Vault || c.Vault->IsLocked();
  s.mask = c.PrivacyMask;
  // The limit of eight matches the host loop in buildTrayMenu; a change to the ninth host leaves
  // the signature alone because the menu doesn't list it.
  for (std::size_t i = 0; i < c.Connections.size() && i < 8; i++) {
    const auto& h = c.Connections[i];
    // The separator keeps neighbouring fields apart: without it, name "ab" with user "c" and name
    // "a" with user "bc" would give the same text.
    s.hosts.push_back(h.ID + "\x1f" + h.Name + "\x1f" + h.Username + "\x1f" + h.Host + "\x1f" + std::to_string(h.Port) +
                      (h.Favorite ? "\x1f*" : ""));
  }
  return s;
}

// The signature of the last refresh, per Controller.
struct TrayState {
  TraySignature last;
  bool refreshed = false;
};
// The function-local static is built on first use. Entries are keyed by address, and
// RefreshTrayIfChanged erases one when its Controller has no tray.
std::map<const Controller*, TrayState>& trayStates() {
  static std::map<const Controller*, TrayState> m;
  return m;
}

}  // namespace

std::string trayTooltip(Controller& c) {
  return "Velmora · " + std::to_string(c.Sessions.size()) + " 会话 · " + std::to_string(ActiveTunnelCount(c)) +
         " 活跃隧道";
}

std::vector<platform::TrayMenuItem> buildTrayMenu(Controller& c) {
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // Wraps a menu action so that it runs only while the Controller is alive and not closed; the
  // menu itself never keeps the Controller alive.
  auto on = [weak](auto fn) {
    return [weak, fn] {
      auto self = weak.lock();
      if (self && !self->Closed()) fn(*self);
    };
  };
  // The eight slots are fixed and filled by index, so a new entry means renumbering the ones after
  // it.
  std::vector<platform::TrayMenuItem> menu(8);
  menu[0].Label = "显示 Velmora 主工作台";
  menu[0].OnClick = on([](Controller& c) { ShowMainWindow(c); });
  menu[1].Label = "新建本机终端标签";
  menu[1].OnClick = on([](Controller& c) {
    ShowMainWindow(c);
    OpenLocalShellTabAsync(c, c.Prefs.LocalDefaultDir);
  });
  menu[2].Label = "快捷连接服务器";
  for (std::size_t i = 0; i < c.Connections.size() && i < 8; i++) {
    // A copy, because the catalogue may be reloaded between building this menu and the click, and
    // an index or reference could then point at another host.
    const core::Connection host = c.Connections[i];
    platform::TrayMenuItem item;
    item.Label = (host.Favorite ? "★ " : "") + displayConnectionName(host, c.PrivacyMask);
    item.Detail = maskEndpoint(host.Username, host.Host, host.Port, c.PrivacyMask);
    item.OnClick = on([host](Controller& c) {
      ShowMainWindow(c);
      ConnectSSH(c, host);
    });
    menu[2].Children.push_back(std::move(item));
  }
  // A disabled placeholder keeps the submenu from being empty.
  if (menu[2].Children.empty()) {
    platform::TrayMenuItem none;
    none.Label = "暂无已保存主机";
    none.Disabled = true;
    menu[2].Children.push_back(std::move(none));
  }
  menu[3].Separator = true;
  menu[4].Label = "后台活跃隧道：" + std::to_string(ActiveTunnelCount(c)) + " 条";
  menu[4].Disabled = true;
  menu[5].Label = "锁定凭据保险箱 (Vault)";
  menu[5].Disabled = !c.Vault || c.Vault->IsLocked();
  menu[5].OnClick = on([](Controller& c) {
    // Checked again at the click, as the menu was built earlier and the vault may have changed
    // since.
    if (!c.Vault) return;
    c.Vault->Lock();
    if (c.Hooks.vaultLocked) c.Hooks.vaultLocked();
    // Rebuilds at once so that the entry turns disabled without waiting for the next frame's
    // check.
    RefreshTrayMenu(c);
    if (c.Win) c.Win->Invalidate();
  });
  menu[6].Separator = true;
  menu[7].Label = "断开全部连接并退出";
  menu[7].OnClick = on([](Controller& c) { RequestQuitApplication(c); });
  return menu;
}

void InitSystemTray(Controller& c, std::vector<std::uint8_t> iconRGBA, int iconSize, const std::string& busAddress) {
  platform::TrayOptions o;
  o.ID = "velmora-tray";
  o.Title = "Velmora";
  o.Tooltip = "Velmora v2.0.0 · 远程工作台";
  o.IconRGBA = std::move(iconRGBA);
  o.IconSize = iconSize;
  o.BusAddress = busAddress;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  // The tray's callbacks come from its bus thread: they run on the UI thread.
  o.Dispatch = [weak](std::function<void()> fn) {
    if (auto self = weak.lock(); self && !self->Closed()) self->PostUI(std::move(fn));
  };
  o.OnActivate = [weak] {
    if (auto self = weak.lock(); self && !self->Closed()) ShowMainWindow(*self);
  };
  auto tray = platform::Tray::Create(std::move(o));
  if (!tray) return;  // no tray on this desktop
  c.Tray = std::move(*tray);
  RefreshTrayMenu(c);
}

void RefreshTrayMenu(Controller& c) {
  if (!c.Tray) return;
  auto& st = trayStates()[&c];
  // Recorded with every rebuild, whoever asked for it, so the next frame compares against what was
  // just put into the tray.
  st.last = traySignature(c);
  st.refreshed = true;
  c.Tray->SetTooltip(trayTooltip(c));
  c.Tray->SetMenu(buildTrayMenu(c));
}

void RefreshTrayIfChanged(Controller& c) {
  if (!c.Tray) {
    trayStates().erase(&c);
    return;
  }
  auto& st = trayStates()[&c];
  if (st.refreshed && st.last == traySignature(c)) return;
  RefreshTrayMenu(c);
}

int runningTransfersAll(Controller& c) {
  auto& q = *c.Transfers;
  // The queue is read under its mutex; the result is a snapshot that may be out of date once the
  // lock is released.
  std::lock_guard l(q.Mu);
  return int(
      std::count_if(q.Items.begin(), q.Items.end(), [](const TransferItem& t) { return transferUnderWay(t.Status); }));
}

std::pair<bool, std::string> anyUnsavedEditor(Controller& c) {
  auto& cs = connectState(c);
  if (!cs.unsavedEditor) return {false, ""};
  for (const auto& tab : c.Sessions) {
    if (!tab) continue;
    // An empty name means the tab has nothing unsaved, so the search goes on to the next tab.
    std::string name = cs.unsavedEditor(*tab);
    if (!name.empty()) return {true, name};
  }
  return {false, ""};
}

void ShowMainWindow(Controller& c) {
  if (!c.Win || c.Win->Destroyed()) return;
  c.Win->Show();
  c.Win->Focus();
  c.Win->Invalidate();
}

void quitApplication(Controller& c) {
  // Set before Close so that a close request arriving during the shutdown passes
  // mainWindowCloseRequested without a question.
  c.Quitting = true;
  // Copied out first, so the last step doesn't depend on what Close leaves in Hooks.
  auto quit = c.Hooks.quitApplication;
  c.Close();
  if (quit) quit();
}

namespace {

// Shows the main window with the confirmation whose button quits.
void askBeforeQuitting(Controller& c, std::string title, std::string message, std::string confirmLabel) {
  ShowMainWindow(c);
  std::weak_ptr<Controller> weak = c.weak_from_this();
  PendingCloseGuardDialog g;
  g.Title = std::move(title);
  g.Message = std::move(message);
  g.ConfirmLabel = std::move(confirmLabel);
  g.OnConfirm = [weak] {
    if (auto self = weak.lock()) quitApplication(*self);
  };
  c.PendingCloseGuard = std::move(g);
}

}  // namespace

void RequestQuitApplication(Controller& c) {
  const int running = runningTransfersAll(c);
  auto [unsaved, editor] = anyUnsavedEditor(c);
  // With both reasons present only the unsaved file is named: 2 transfers and an unsaved app.conf
  // give the message about app.conf.
  if (running == 0 && !unsaved) {
    quitApplication(c);
    return;
  }
  askBeforeQuitting(c, "确认退出 Velmora",
                    (unsaved ? "文件 " + editor + " 存在尚未写回保存的修改"
                             : "当前仍有 " + std::to_string(running) + " 项进行中的 SFTP 传输任务") +
                        "。立即退出将中断活跃传输并丢弃未保存内容，是否确认退出？",
                    "强制断开并退出");
}

// The order of the checks matters: a quit in progress always passes, then running tunnels may hide
// the window, and only after that can transfers or an unsaved editor raise the question.
bool mainWindowCloseRequested(Controller& c) {
  if (c.Quitting) return true;
  const int tunnels = ActiveTunnelCount(c);
  if (c.Prefs.MinimizeToTray && c.Tray && tunnels > 0) {
    if (c.Win) c.Win->Hide();
    // Written straight to the tray, past the signature, so this text stays until the next rebuild
    // of the menu.
    c.Tray->SetTooltip("Velmora · 后台保活 " + std::to_string(tunnels) + " 条端口转发隧道");
    return false;
  }
  const int running = runningTransfersAll(c);
  auto [unsaved, editor] = anyUnsavedEditor(c);
  if (running == 0 && !unsaved) return true;
  askBeforeQuitting(c, "关闭窗口前请确认",
                    (unsaved ? "在线编辑器中的 " + editor + " 尚未保存"
                             : "当前仍有 " + std::to_string(running) + " 项进行中的 SFTP 传输") +
                        "。关闭将中断连接并丢失未保存更改，确定要退出吗？",
                    "仍然退出");
  return false;
}

void AttachMainWindowGuards(Controller& c, const std::shared_ptr<Window>& win) {
  if (!win) return;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  win->SetCloseRequest([weak] {
    auto self = weak.lock();
    // With no live Controller there is nothing left to protect, and answering false would leave a
    // window that refuses to close.
    if (!self || self->Closed()) return true;
    return mainWindowCloseRequested(*self);
  });
}

}  // namespace workspace
