// The SSH dial of a session tab, from the saved host to the installed session.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/core/id.h"
#include "internal/platform/localpty.h"
#include "internal/ui/kit/usertext.h"
#include "internal/ui/session/localshell.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/session/follower.h"
#include "internal/ui/session/panes.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"

namespace workspace {

ConnectState& connectState(Controller& c) {
  if (!c.Connect) {
    auto st = std::make_shared<ConnectState>();
    std::weak_ptr<Controller> weak = c.weak_from_this();
    st->Gate = std::make_shared<QuestionGate>(
        [weak](const SessionTabPtr& tab, std::function<void()> fn) {
          if (auto self = weak.lock()) self->PostTabUI(tab, std::move(fn));
        },
        c.ClosedSignal());
    c.Connect = std::move(st);
  }
  return *c.Connect;
}

TabDial& tabDial(SessionTab& tab) {
  if (!tab.Dial) tab.Dial = std::make_shared<TabDial>();
  return *tab.Dial;
}

catalogView catalogOf(const Controller& c) { return catalogView{c.Connections, c.SSHKeys, c.Proxies}; }

dialCatalog makeDialCatalog(const Controller& c, const core::Connection& target) {
  return routeCatalog(catalogOf(c), {&target});
}

int sessionTabIndex(const Controller& c, const SessionTab* tab) {
  for (std::size_t i = 0; i < c.Sessions.size(); ++i) {
    if (c.Sessions[i].get() == tab) return int(i) + 1;
  }
  return 0;
}

bool IsConnectionDialing(const Controller& c, const std::string& connID) {
  if (connID.empty()) return false;
  return std::any_of(c.Sessions.begin(), c.Sessions.end(), [&](const SessionTabPtr& t) {
    return !t->IsLocal && t->ConnCfg.ID == connID && t->State == SessionState::Connecting;
  });
}

namespace {

bool vaultLocked(const Controller& c) { return !c.Vault || c.Vault->IsLocked(); }

void touchVault(Controller& c) {
  if (c.Vault) c.Vault->TouchActivity();
}

bool livesInMainWindow(const SessionTab& t) { return !t.DetachedWin || t.DetachedWin->Destroyed(); }

std::string homeDir() { return platform::HomeDirectory(); }

}  // namespace

SessionTabPtr connectSSH(Controller& c, const core::Connection& conn, bool newWindow) {
  touchVault(c);
  if (vaultLocked(c)) {
    c.SwitchActiveTab(0);
    c.SwitchHubSection(1);
    c.VaultErrorMsg = "请先解锁凭据保险箱";
    c.PushToast(ToastKind::Error, "请先解锁凭据保险箱");
    return nullptr;
  }
  if (!newWindow && !conn.ID.empty()) {
    for (std::size_t i = 0; i < c.Sessions.size(); ++i) {
      auto& t = c.Sessions[i];
      if (t->IsLocal || t->ConnCfg.ID != conn.ID) continue;
      if (t->State != SessionState::Connected && t->State != SessionState::Connecting) continue;
      if (livesInMainWindow(*t)) {
        c.SwitchActiveTab(int(i) + 1);
      } else {
        t->DetachedWin->Show();
        t->DetachedWin->Focus();
      }
      return t;
    }
  }
  std::string local = c.Prefs.LocalDefaultDir.empty() ? homeDir() : c.Prefs.LocalDefaultDir;
  auto tab = std::make_shared<SessionTab>();
  tab->ID = core::NewID("sess");
  tab->Title = conn.Name;
  tab->IsLocal = false;
  tab->ConnCfg = conn;
  tab->closeWithWindow = newWindow;
  tab->LocalCWD = local;
  tab->RemoteCWD = conn.InitialDir;
  tab->InBroadcast = true;
  c.Sessions.push_back(tab);
  startSSHDial(c, tab, "正在建立 SSH 连接…");
  // A new window takes the tab once the pop-out windows are installed.
  c.SwitchActiveTab(int(c.Sessions.size()));
  if (newWindow && c.Hooks.popOut) c.Hooks.popOut(tab);
  c.SaveWorkspaceSnapshotAsync();
  return tab;
}

bool isCurrentSSHDial(Controller& c, const SessionTab& tab, const core::Context& ctx) {
  if (c.Closed() || !tab.Dial || !tab.Dial->dialContext) return false;
  return tab.Dial->dialContext->state() == ctx.state();
}

void setSSHDialError(Controller& c, const SessionTabPtr& tab, const core::Context& ctx, const std::string& errorText,
                     const std::string& toastText) {
  if (ctx.Done()) {
    tab->ErrorMsg = "已取消连接";
    c.PushToast(ToastKind::Info, "已取消连接：" + tab->Title);
  } else {
    tab->ErrorMsg = errorText;
    c.PushToast(ToastKind::Error, toastText);
  }
  tab->State = SessionState::Disconnected;
  if (auto cancel = std::move(tab->CancelDial)) cancel();
  tab->CancelDial = nullptr;
  tabDial(*tab).dialContext.reset();
}

void CancelSSHDial(Controller&, const SessionTabPtr& tab) {
  if (tab && tab->CancelDial) tab->CancelDial();
}

namespace {

struct workerArgs {
  std::weak_ptr<Controller> ctl;
  core::Context ctx;
  SessionTabPtr tab;
  // The host dialled: the catalogue's record as it is now (a password saved
  // since the tab opened is used), or, for a host not in the catalogue, the
  // tab's own (`saved` false).
  core::Connection target;
  bool saved = false;
  std::string listDir;
  int restorePanes = 0;
  dialCatalog cat;
  widgets::TerminalOptions opts;
  std::shared_ptr<QuestionGate> gate;
  storage::Store* store = nullptr;
  std::shared_ptr<vault::EnvelopeVault> vault;
};

void postTab(const workerArgs& a, std::function<void(Controller&)> fn) {
  auto self = a.ctl.lock();
  if (!self || self->Closed()) return;
  std::weak_ptr<Controller> weak = a.ctl;
  self->PostTabUI(a.tab, [weak, fn = std::move(fn)] {
    auto c = weak.lock();
    if (c && !c->Closed()) fn(*c);
  });
}

void finishFailedSSHDial(const workerArgs& a, std::string errText, std::string toastText) {
  auto tab = a.tab;
  auto ctx = a.ctx;
  postTab(a, [tab, ctx, errText = std::move(errText), toastText = std::move(toastText)](Controller& c) {
    if (isCurrentSSHDial(c, *tab, ctx)) setSSHDialError(c, tab, ctx, errText, toastText);
  });
}

// Waits for the tab's connection to end (or the Controller's background work
// to be cancelled) and marks the tab disconnected.
void watchSSHSession(std::weak_ptr<Controller> ctl, SessionTabPtr tab, std::shared_ptr<ssh::DialResult> res,
                     const core::Context& ctx) {
  if (res->Client) res->Client->Wait(ctx);
  auto self = ctl.lock();
  if (!self || self->Closed()) return;
  // Forward rules riding on the connection stop before the tab shows it lost.
  if (self->Hooks.sessionClientEnded) self->Hooks.sessionClientEnded(res->Client);
  self->PostTabUI(tab, [ctl, tab, res] {
    auto c = ctl.lock();
    if (!c || c->Closed()) return;
    if (tab->Dial && tab->Dial->DialRes == res && tab->State == SessionState::Connected) {
      tab->State = SessionState::Disconnected;
      tab->ErrorMsg = "SSH 连接已断开";
    }
  });
}

struct builtSession {
  std::shared_ptr<ssh::DialResult> res;
  // The connection of the files and telemetry, when the server allows one
  // session channel per connection; none otherwise.
  std::shared_ptr<ssh::DialResult> filesRes;
  std::shared_ptr<dialHook> hook;
  // The handshake time without the time spent on the user's answers.
  long long rttMillis = 1;
  std::unique_ptr<PaneNode> root;
  std::shared_ptr<widgets::Terminal> term;
  std::shared_ptr<ssh::PTYConn> pty;
  std::string restoreErr;
  // Why the saved initial directory was not entered (the shell opened in the
  // home directory); empty when it was, or none was saved.
  std::string dirNotice;
  std::shared_ptr<sftp::Service> svc;
  std::string listDir;
  std::vector<sftp::FileEntry> entries;
  std::string listErr;
  // The server refused a terminal: no panes, files only.
  std::string noTerminal;
  // The saved host and its new last-connected time (0: not stamped).
  std::string connectedID;
  std::int64_t connectedAt = 0;
};

// Lets go of what a dial built that no tab takes: the hook on the dial's
// context, the chain (first, so that nothing after it waits on the network:
// this also runs on the UI thread), the panes with their terminals and
// PTYs, the first PTY where no pane holds it yet, and the file service.
void releaseBuilt(builtSession& b) {
  if (b.hook) b.hook->remove();
  if (b.filesRes) (void)b.filesRes->CloseAll();
  if (b.res) (void)b.res->CloseAll();
  closeTreeResources(b.root.get());
  if (b.pty) (void)b.pty->Close();
  if (b.svc) (void)b.svc->Close();
}

void installSession(Controller& c, const SessionTabPtr& tab, const core::Context& ctx, builtSession& b) {
  bool pending = b.hook->remove();
  if (!pending || !isCurrentSSHDial(c, *tab, ctx) || ctx.Done()) {
    releaseBuilt(b);
    if (isCurrentSSHDial(c, *tab, ctx)) setSSHDialError(c, tab, ctx, "已取消连接", "已取消连接");
    return;
  }
  std::vector<std::shared_ptr<widgets::Terminal>> terms;
  if (b.root) {
    for (auto* leaf : b.root->AllLeaves()) {
      if (leaf->Term) terms.push_back(leaf->Term);
    }
  }
  c.applyTerminalAppearance(terms);
  auto& d = tabDial(*tab);
  tab->ConnectProgress = 1;
  d.DialRes = b.res;
  d.FilesRes = b.filesRes;
  d.NoTerminal = b.noTerminal;
  tab->PTY = b.pty;
  tab->Term = b.term;
  tab->ActivePaneID = b.root ? b.root->ID : std::string();
  tab->RootPane = std::move(b.root);
  tab->restorePanes = 0;
  tab->ZoomedPaneID.clear();
  d.SFTPSvc = b.svc;
  tab->RemoteCWD = b.listDir;
  d.RemoteFiles = std::move(b.entries);
  d.RemoteMenus.assign(d.RemoteFiles.size(), false);
  d.SFTPError = b.listErr;
  tab->RTTText = std::to_string(b.rttMillis) + "ms";
  tab->State = SessionState::Connected;
  // Splits open more PTYs on the same connection.
  tab->OpenPTY = [client = b.res->Client](int cols, int rows,
                                          const std::string& dir) -> core::Result<std::shared_ptr<ssh::PTYConn>> {
    if (!client) return core::Fail(std::string("SSH 连接已断开"));
    auto pty = ssh::OpenPTYSession(client, cols, rows, dir);
    if (!pty) return core::Fail(pty.error());
    return std::shared_ptr<ssh::PTYConn>(std::move(*pty));
  };
  // The chain and the file service end with the tab's background work.
  auto res = b.res;
  auto svc = b.svc;
  auto filesRes = b.filesRes;
  d.stopReg = tab->StopBg.OnDone([res, svc, filesRes] {
    if (svc) (void)svc->Close();
    if (filesRes) (void)filesRes->CloseAll();
    (void)res->CloseAll();
  });
  // The files' connection goes with the terminal's.
  if (filesRes && res->Client) res->Client->AddEndHook([filesRes] { (void)filesRes->CloseAll(); });
  c.Tasks.Go([weak = c.weak_from_this(), tab, res](const core::Context& ctx) { watchSSHSession(weak, tab, res, ctx); });
  runSessionOSCSyncLoop(c, tab);
  if (c.Hooks.startSessionMetrics) c.Hooks.startSessionMetrics(tab, filesRes ? filesRes->Client : res->Client);
  // Only the stamp: the catalogue's record may have changed during the dial
  // (a password saved from the prompt).
  if (b.connectedAt != 0) c.StampConnected(b.connectedID, b.connectedAt);
  c.PushToast(ToastKind::Success, "已连接 " + tab->Title + " (" + tab->RTTText + ")");
  if (!d.NoTerminal.empty()) {
    c.PushToast(ToastKind::Info, d.NoTerminal);
    // Nothing to type into: the tab opens on its files.
    tab->StageMode = 1;
    if (sessionTabIndex(c, tab.get()) == c.ActiveTabIdx) c.StageMode = 1;
  }
  if (!b.restoreErr.empty()) c.PushToast(ToastKind::Error, "恢复远端分屏失败：" + b.restoreErr);
  if (!b.dirNotice.empty()) c.PushToast(ToastKind::Info, b.dirNotice);
  c.SaveWorkspaceSnapshotAsync();
  if (c.Hooks.sessionConnected) c.Hooks.sessionConnected(tab);
}

// The host keys a dial accepted, by the host name the check was given.
struct acceptedKeys {
  std::mutex mu;
  std::map<std::string, std::string> keys;  // host name -> Base64 of the key

  static std::string base64Of(ssh_key key) {
    char* b64 = nullptr;
    if (key == nullptr || ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return "";
    std::string s = b64;
    ssh_string_free_char(b64);
    return s;
  }
  // The verifier's check, noting every key it accepts.
  static ssh::HostKeyCheckFactory Recording(std::shared_ptr<acceptedKeys> rec, ssh::HostKeyVerifier& verifier) {
    return [rec, &verifier](const core::Context& hopCtx) -> ssh::HostKeyCallback {
      auto inner = verifier.Callback(hopCtx);
      return [rec, inner](const std::string& host, const std::string& remote, ssh_key key) -> core::Status {
        auto st = inner(host, remote, key);
        if (st) {
          std::lock_guard lock(rec->mu);
          rec->keys[host] = base64Of(key);
        }
        return st;
      };
    };
  }
  // Takes a key the first dial accepted for the same host name without
  // asking; any other goes to the verifier.
  static ssh::HostKeyCheckFactory Reusing(std::shared_ptr<acceptedKeys> rec, ssh::HostKeyVerifier& verifier) {
    return [rec, &verifier](const core::Context& hopCtx) -> ssh::HostKeyCallback {
      auto inner = verifier.Callback(hopCtx);
      return [rec, inner](const std::string& host, const std::string& remote, ssh_key key) -> core::Status {
        {
          std::lock_guard lock(rec->mu);
          auto it = rec->keys.find(host);
          if (it != rec->keys.end() && !it->second.empty() && it->second == base64Of(key)) return core::Ok();
        }
        return inner(host, remote, key);
      };
    };
  }
};

// A second connection to the tab's host over the same route, for a server
// that allows one session channel per connection. The route's secrets are
// read again and wiped once the dial returns.
core::Result<ssh::DialResult> dialFilesConnection(const workerArgs& a, ssh::HostKeyVerifier& verifier,
                                                  const std::shared_ptr<acceptedKeys>& accepted) {
  const auto& ctx = a.ctx;
  auto hops = resolveRoute(ctx, *a.store, a.vault.get(), "", "", a.target, a.cat);
  if (!hops) return core::Fail(hops.error());
  auto gate = a.gate;
  auto tab = a.tab;
  const auto* hopList = &*hops;
  ssh::QuestionFunc question = [gate, tab, ctx, hopList](const std::string& host, const std::string& q, bool echo) {
    return gate->promptInteractiveAuth(ctx, tab, authConnectionID(*hopList, host), host, q, echo);
  };
  auto dialed = ssh::DialChain(ctx, *hops, acceptedKeys::Reusing(accepted, verifier), question,
                               [&verifier](const core::Context& hctx, const std::string& address) {
                                 return verifier.TrustedKeyType(hctx, address);
                               });
  clearRouteSecrets(*hops);
  return dialed;
}

// What the route's resolution noted, as toasts, and the jump hops to come as
// the dial's step text.
void postRouteProgress(const workerArgs& a, std::vector<std::string> routeNotes, std::size_t hopCount) {
  const auto& ctx = a.ctx;
  if (!routeNotes.empty()) {
    auto tab = a.tab;
    postTab(a, [tab, ctx, notes = std::move(routeNotes)](Controller& c) {
      if (!isCurrentSSHDial(c, *tab, ctx)) return;
      for (const auto& n : notes) c.PushToast(ToastKind::Info, n);
    });
  }
  if (hopCount > 1) {
    char text[96];
    std::snprintf(text, sizeof text, "正在通过 %d 级 SSH 跳板…", int(hopCount) - 1);
    auto tab = a.tab;
    postTab(a, [tab, ctx, step = std::string(text)](Controller& c) {
      if (isCurrentSSHDial(c, *tab, ctx) && !ctx.Done()) {
        tab->ConnectProgress = 0.45f;
        tab->StepText = step;
      }
    });
  }
}

// Closes the dialed connections when the dial is cancelled before the
// session is installed.
void closeOnCancel(builtSession& b, const core::Context& ctx) {
  b.hook = std::make_shared<dialHook>();
  auto res = b.res;
  std::weak_ptr<dialHook> wh = b.hook;
  b.hook->reg = ctx.OnDone([res, wh] {
    auto h = wh.lock();
    int expected = 0;
    if (h && h->state.compare_exchange_strong(expected, 2)) (void)res->CloseAll();
  });
}

// The terminal and its PTY, or none for an account the server gives no
// terminal. Returns the message the dial fails with, if it does.
std::optional<std::string> openTerminal(const workerArgs& a, builtSession& b, const std::string& ptyDir) {
  auto pty = ssh::OpenPTYSession(b.res->Client, 110, 32, ptyDir);
  if (!pty && !ssh::IsTerminalRefused(pty.error())) {
    return "分配远端 PTY 失败: " + vault::SanitizeLogText(pty.error().Message());
  }
  if (!pty) {
    // An SFTP-only account: the tab stays for its files (and telemetry,
    // where the server runs commands).
    b.noTerminal = kNoTerminalText;
    return std::nullopt;
  }
  b.pty = std::shared_ptr<ssh::PTYConn>(std::move(*pty));
  b.dirNotice = b.pty->InitialDirNotice();
  auto opts = a.opts;
  opts.Conn = b.pty;
  opts.Cols = 110;
  opts.Rows = 32;
  auto term = widgets::Terminal::Create(opts);
  if (!term) return "初始化终端失败: " + vault::SanitizeLogText(term.error().Message());
  b.term = *term;
  b.root = NewLeafPane(core::NewID("pane"), b.term, b.pty);
  return std::nullopt;
}

// The further panes of a restored split, each on a PTY of its own. A pane
// that cannot open ends the restore with its error noted.
void restoreSplitPanes(const workerArgs& a, builtSession& b, const std::string& ptyDir) {
  while (b.root && b.root->LeafCount() < a.restorePanes && !a.ctx.Done()) {
    auto p = ssh::OpenPTYSession(b.res->Client, 90, 28, ptyDir);
    if (!p) {
      b.restoreErr = p.error().Message();
      break;
    }
    std::shared_ptr<ssh::PTYConn> sp(std::move(*p));
    auto o = a.opts;
    o.Conn = sp;
    o.Cols = 90;
    o.Rows = 28;
    auto t = widgets::Terminal::Create(o);
    if (!t) {
      (void)sp->Close();
      b.restoreErr = t.error().Message();
      break;
    }
    addRestoredPane(b.root.get(), NewLeafPane(core::NewID("pane"), *t, sp));
  }
}

// The SFTP service and the first listing of the files pane.
void openFiles(const workerArgs& a, builtSession& b, ssh::HostKeyVerifier& verifier,
               const std::shared_ptr<acceptedKeys>& accepted) {
  const auto& ctx = a.ctx;
  const core::Connection& target = a.target;
  auto svc = sftp::Service::New(ctx, b.res->Client);
  if (!svc && b.pty && ssh::IsChannelOpenRefused(svc.error()) && !ctx.Done()) {
    // One session channel per connection, and the terminal has it: the
    // files and telemetry get a connection of their own over the same route.
    auto own = dialFilesConnection(a, verifier, accepted);
    if (own) {
      b.filesRes = std::make_shared<ssh::DialResult>(std::move(*own));
      svc = sftp::Service::New(ctx, b.filesRes->Client);
    } else {
      svc = std::unexpected(own.error());
    }
  }
  if (!svc) {
    b.listDir = a.listDir;
    b.listErr = svc.error().Message();
    return;
  }
  b.svc = std::shared_ptr<sftp::Service>(std::move(*svc));
  std::string dir = a.listDir;
  if (dir.empty() && a.restorePanes == 0) dir = target.InitialDir;
  if (!b.dirNotice.empty() && dir == target.InitialDir) dir.clear();  // the shell is in the home directory
  if (dir.empty()) {
    auto wd = b.svc->Getwd(ctx);
    dir = wd && !wd->empty() ? *wd : "/";
  }
  b.listDir = dir;
  auto entries = b.svc->ListRemoteDir(ctx, dir);
  if (entries)
    b.entries = std::move(*entries);
  else
    b.listErr = entries.error().Message();
}

// The host's new last-connected time reaches the catalogue with the session
// (a failed stamp only leaves the old one).
void stampConnected(const workerArgs& a, builtSession& b) {
  if (!a.saved || a.ctx.Done()) return;
  if (auto at = a.store->TouchConnectionConnected(core::Context::Background(), a.target.ID)) {
    b.connectedID = a.target.ID;
    b.connectedAt = *at;
  }
}

// Hands the built session to the UI thread, or releases it when the
// workspace is gone.
void handOver(const workerArgs& a, builtSession b) {
  auto shared = std::make_shared<builtSession>(std::move(b));
  auto self = a.ctl.lock();
  if (!self || self->Closed()) return releaseBuilt(*shared);
  std::weak_ptr<Controller> weak = a.ctl;
  auto tab = a.tab;
  auto ctx = a.ctx;
  self->PostTabUI(tab, [weak, tab, ctx, shared] {
    auto c = weak.lock();
    if (!c || c->Closed()) return releaseBuilt(*shared);
    installSession(*c, tab, ctx, *shared);
  });
}

void runSSHSessionWorker(workerArgs a) {
  const auto& ctx = a.ctx;
  const core::Connection& target = a.target;
  const std::string ptyDir = a.restorePanes <= 0 ? target.InitialDir.str() : a.listDir;
  std::vector<std::string> routeNotes;
  auto hops = resolveRoute(ctx, *a.store, a.vault.get(), "", "", target, a.cat, &routeNotes);
  if (!hops) {
    std::string e = vault::SanitizeLogText(hops.error().Message());
    finishFailedSSHDial(a, e, "连接失败：" + e);
    return;
  }
  postRouteProgress(a, std::move(routeNotes), hops->size());
  auto gate = a.gate;
  auto tab = a.tab;
  auto clock = std::make_shared<QuestionClock>();
  auto trusted = std::make_shared<TrustedKeyNote>();
  ssh::HostKeyVerifier verifier(a.store,
                                [gate, tab, clock, trusted](const core::Context& hctx, const ssh::HostKeyPrompt& q) {
                                  return clock->Time([&] { return trusted->Note(gate->promptHostKey(hctx, tab, q)); });
                                });
  const auto* hopList = &*hops;
  ssh::QuestionFunc question = [gate, tab, ctx, hopList, clock](const std::string& host, const std::string& q,
                                                                bool echo) {
    return clock->Time(
        [&] { return gate->promptInteractiveAuth(ctx, tab, authConnectionID(*hopList, host), host, q, echo); });
  };
  // The keys this dial accepted, so that a second connection for the files
  // (below) does not put the same key to the user again.
  auto accepted = std::make_shared<acceptedKeys>();
  auto dialed = ssh::DialChain(ctx, *hops, acceptedKeys::Recording(accepted, verifier), question,
                               [&verifier](const core::Context& hctx, const std::string& address) {
                                 return verifier.TrustedKeyType(hctx, address);
                               });
  clearRouteSecrets(*hops);
  trusted->ReloadIfSaved(a.ctl);
  if (!dialed) {
    finishFailedSSHDial(a, vault::SanitizeLogText(dialed.error().Message()), "握手失败：" + tab->Title);
    return;
  }
  builtSession b;
  b.res = std::make_shared<ssh::DialResult>(std::move(*dialed));
  b.rttMillis = clock->NetworkMillis(b.res->HandshakeRTT);
  closeOnCancel(b, ctx);
  postTab(a, [tab, ctx](Controller& c) {
    if (isCurrentSSHDial(c, *tab, ctx) && !ctx.Done()) {
      tab->ConnectProgress = 0.82f;
      tab->StepText = "认证通过，正在初始化终端与 SFTP 通道...";
    }
  });
  if (auto err = openTerminal(a, b, ptyDir)) {
    releaseBuilt(b);
    finishFailedSSHDial(a, *err, *err);
    return;
  }
  restoreSplitPanes(a, b, ptyDir);
  openFiles(a, b, verifier, accepted);
  stampConnected(a, b);
  handOver(a, std::move(b));
}

}  // namespace

void startSSHDial(Controller& c, const SessionTabPtr& tab, const std::string& stepText) {
  auto& d = tabDial(*tab);
  auto [ctx, cancel] = core::WithCancel(c.ClosedSignal());
  d.dialContext = ctx;
  tab->CancelDial = cancel;
  auto [stop, stopCancel] = core::WithCancel(c.ClosedSignal());
  tab->StopBg = stop;
  tab->StopBgCancel = stopCancel;
  tab->State = SessionState::Connecting;
  tab->ConnectProgress = 0.25f;
  tab->ErrorMsg.clear();
  tab->StepText = stepText;
  workerArgs a;
  a.ctl = c.weak_from_this();
  a.ctx = ctx;
  a.tab = tab;
  // One look-up: the catalogue's record of the host, which the route and the
  // tab (the tray and the connecting scene show the host being dialled) take.
  const core::Connection* saved = nullptr;
  if (!tab->ConnCfg.ID.empty()) {
    auto it = std::find_if(c.Connections.begin(), c.Connections.end(),
                           [&](const core::Connection& x) { return x.ID == tab->ConnCfg.ID; });
    if (it != c.Connections.end()) saved = &*it;
  }
  if (saved != nullptr && !(tab->ConnCfg == *saved)) tab->ConnCfg = *saved;
  a.target = tab->ConnCfg;
  a.saved = saved != nullptr;
  a.cat = makeDialCatalog(c, tab->ConnCfg);
  a.opts = buildTerminalOptions(c, tab, nullptr, "");
  a.listDir = tab->RemoteCWD;
  a.restorePanes = tab->restorePanes;
  a.gate = connectState(c).Gate;
  a.store = c.Store.get();
  a.vault = c.Vault;
  c.Tasks.Go([a = std::move(a)](const core::Context&) mutable { runSSHSessionWorker(std::move(a)); });
}

void rememberInteractivePassword(Controller& c, const std::string& connID, const std::string& password) {
  auto it = std::find_if(c.Connections.begin(), c.Connections.end(),
                         [&](const core::Connection& x) { return x.ID == connID; });
  if (it == c.Connections.end() || !c.Store) return;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  auto secret = std::make_shared<core::SecretBytes>(std::string_view(password));
  c.Tasks.Go([weak, rec = *it, secret](const core::Context&) {
    auto self = weak.lock();
    if (!self || self->Closed()) return;
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(8));
    auto r = self->Store->SaveConnectionWithCredentials(ctx, self->Vault.get(), secret->span(), rec, {});
    cancel();
    secret->Reset();
    std::optional<std::string> err;
    std::optional<core::Connection> stored;
    if (r)
      stored = std::move(*r);
    else
      err = vault::SanitizeLogText(r.error().Message());
    self->PostUI([weak, err, stored] {
      auto c = weak.lock();
      if (!c || c->Closed()) return;
      if (err) {
        c->PushToast(ToastKind::Error, "保存登录密码失败：" + *err);
        return;
      }
      c->PutConnection(*stored);
      c->PushToast(ToastKind::Success, "已将登录密码存入保险箱");
    });
  });
}

void answerInteractivePrompt(Controller& c, bool ok) {
  auto& gate = *connectState(c).Gate;
  if (!gate.PendingAuth) return;
  auto& d = *gate.PendingAuth;
  if (ok && d.SaveToVault && !d.ConnID.empty() && !d.InputValue->value.empty()) {
    rememberInteractivePassword(c, d.ConnID, d.InputValue->value);
  }
  gate.answerAuth(ok);
}

void ReconnectSessionInPlace(Controller& c, const SessionTabPtr& tab) {
  if (!tab || tab->IsLocal) return;
  if (vaultLocked(c)) {
    c.PushToast(ToastKind::Error, "请先解锁凭据保险箱");
    return;
  }
  closeSessionResources(c, *tab);
  startSSHDial(c, tab, "正在重新建立 SSH 连接…");
}

}  // namespace workspace
