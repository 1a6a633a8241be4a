// The forward rule runtime: which SSH client carries a rule, the connection
// dialled for a rule when no connected tab of its host can carry it, the
// watcher of such a connection, and the start and stop tasks with their toasts.
#include <algorithm>
#include <cstdio>

#include "internal/ui/hub/forwards/forwards.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/workspace/controller.h"
#include "internal/vault/masking.h"
#include "internal/vault/vault.h"
#include "internal/ui/workspace/post_to.h"

namespace workspace {

// Creates the state on first use. It is held by shared_ptr because workers keep a copy and may
// still use it after the Controller is gone.
ForwardsState& forwardsState(Controller& c) {
  if (!c.Forwards) c.Forwards = std::make_shared<ForwardsState>();
  return *c.Forwards;
}

tunnel::ForwardStats ruleStats(Controller& c, const std::string& ruleID) {
  auto& st = forwardsState(c);
  // An override replaces the manager's answer everywhere, including the running checks that decide
  // between start and stop.
  if (st.statsOverride) return st.statsOverride(ruleID);
  return st.Tunnels->Stats(ruleID);
}

// Returns a copy, so the result stays valid when the connection list is reloaded; nullopt means
// that the rule's host is not in the list.
std::optional<core::Connection> forwardingHost(const Controller& c, const core::PortForwardRule& rule) {
  for (const auto& conn : c.Connections) {
    if (conn.ID == rule.ConnectionID) return conn;
  }
  return std::nullopt;
}

namespace {

// An entry holding false counts as not busy, the same as no entry.
bool ruleBusy(const Controller& c, const std::string& id) {
  auto it = c.ConnectingTunnels.find(id);
  return it != c.ConnectingTunnels.end() && it->second;
}

void refreshTray(Controller& c) {
  if (c.Hooks.refreshTrayMenu) c.Hooks.refreshTrayMenu();
}

// Posts `fn` to the UI thread while the Controller lives and is open.
struct startArgs {
  // Weak, so a slow dial does not keep the Controller alive; the state beside it is held strongly
  // because the worker needs it until it ends.
  std::weak_ptr<Controller> ctl;
  std::shared_ptr<ForwardsState> st;
  core::PortForwardRule rule;
  std::shared_ptr<ssh::Client> carrier;  // a connected tab's client, or none
  core::Connection host;
  dialCatalog cat;
  std::string toastID;
  core::Context closed;  // the Controller's closed signal
  storage::Store* store = nullptr;
  std::shared_ptr<vault::EnvelopeVault> vault;
  std::shared_ptr<QuestionGate> gate;
};

// Dials the host's whole route for a rule. The dial ends when `task` ends
// (the Controller closes); a chain that is up stays open.
core::Result<ssh::DialResult> dialForwardHost(const core::Context& task, const startArgs& a) {
  auto [ctx, cancel] = core::WithCancel(task);
  auto hops = resolveRoute(ctx, *a.store, a.vault.get(), "", "", a.host, a.cat);
  if (!hops) {
    cancel();
    return core::Fail(hops.error());
  }
  auto gate = a.gate;
  auto trusted = std::make_shared<TrustedKeyNote>();
  ssh::HostKeyVerifier verifier(a.store, [gate, trusted](const core::Context& hctx, const ssh::HostKeyPrompt& q) {
    return trusted->Note(gate->promptHostKey(hctx, nullptr, q));
  });
  // Points into the local hops, so the question callback is usable only during the DialChain call
  // below.
  const auto* hopList = &*hops;
  core::Context dctx = ctx;
  ssh::QuestionFunc question = [gate, dctx, hopList](const std::string& host, const std::string& q, bool echo) {
    return gate->promptInteractiveAuth(dctx, nullptr, authConnectionID(*hopList, host), host, q, echo);
  };
  auto dialed = ssh::DialChain(ctx, *hops, &verifier, question);
  // Wipes the resolved secrets whether the dial succeeded or not, and only after it, since the
  // dial needs them.
  clearRouteSecrets(*hops);
  cancel();
  // Runs after a failed dial too, as a host key may have been saved before a later hop failed.
  trusted->ReloadIfSaved(a.ctl);
  return dialed;
}

// Waits until the chain's connection ends, then stops the rules riding on it
// unless the rule was stopped meanwhile (whoever took the entry closed it).
void watchStandaloneForward(const core::Context& task, std::weak_ptr<Controller> ctl, std::shared_ptr<ForwardsState> st,
                            std::string ruleID, std::shared_ptr<ssh::DialResult> chain) {
  if (chain->Client) chain->Client->Wait(task);
  {
    std::lock_guard lock(st->standaloneMu);
    auto it = st->standaloneConns.find(ruleID);
    // Comparing the chain and not just the id matters after a quick stop and restart: the entry
    // then has the same rule id but a new chain, which this older watcher must leave alone.
    if (it == st->standaloneConns.end() || it->second != chain) return;
    st->standaloneConns.erase(it);
  }
  st->Tunnels->StopClient(chain->Client);
  (void)chain->CloseAll();
  PostTo(ctl, [](Controller& c) { refreshTray(c); });
}

// Runs as a background task: dials if no carrier was given, starts the forward, registers an own
// chain, then posts the outcome to the UI thread.
void runStartWorker(const core::Context& task, startArgs a) {
  std::shared_ptr<ssh::DialResult> own;
  std::optional<core::Error> failure;
  auto carrier = a.carrier;
  if (!carrier) {
    auto dialed = dialForwardHost(task, a);
    if (dialed) {
      own = std::make_shared<ssh::DialResult>(std::move(*dialed));
      carrier = own->Client;
    } else {
      failure = dialed.error();
    }
  }
  if (!failure) {
    if (auto s = a.st->Tunnels->Start(carrier, a.rule); !s) failure = s.error();
  }
  {
    std::unique_lock lock(a.st->standaloneMu);
    // The test and the insertion share the lock that closeForwards takes. If the signal is set
    // before that runs, a new chain is either undone here or already in the map when closeForwards
    // walks it.
    if (a.closed.Done()) {
      lock.unlock();
      a.st->Tunnels->Stop(a.rule.ID);
      if (own) (void)own->CloseAll();
      return;
    }
    if (!failure && own) a.st->standaloneConns[a.rule.ID] = own;
  }
  if (own) {
    // Start failed after a successful dial, so the chain has no user left. A client borrowed from
    // a tab is not closed here, because own is empty then.
    if (failure) {
      (void)own->CloseAll();
    } else if (auto self = a.ctl.lock()) {
      self->Tasks.Go([ctl = a.ctl, st = a.st, id = a.rule.ID, own](const core::Context& ctx) {
        watchStandaloneForward(ctx, ctl, st, id, own);
      });
    }
  }
  std::string errText = failure ? vault::SanitizeLogText(failure->Message()) : std::string();
  PostTo(a.ctl, [rule = a.rule, toastID = a.toastID, failed = failure.has_value(), errText](Controller& c) {
    c.ConnectingTunnels.erase(rule.ID);
    if (failed) {
      std::string text = "启动转发失败：" + errText;
      // PrivacyMask is read on the UI thread when the result arrives, so a mask switched on during
      // the dial still applies.
      if (c.PrivacyMask) text = "启动转发失败 · 监听端口 " + std::to_string(rule.BindPort);
      c.FinishToast(toastID, ToastKind::Error, text);
    } else {
      c.FinishToast(toastID, ToastKind::Success, "已开启转发：" + rule.Name);
    }
    refreshTray(c);
  });
}

}  // namespace

// Ends the forward first and its own connection after. A rule riding on a tab's client has no map
// entry, so that tab stays connected.
void stopTunnel(ForwardsState& st, const std::string& ruleID) {
  st.Tunnels->Stop(ruleID);
  std::shared_ptr<ssh::DialResult> chain;
  {
    std::lock_guard lock(st.standaloneMu);
    auto it = st.standaloneConns.find(ruleID);
    if (it != st.standaloneConns.end()) {
      // The entry is taken out under the lock but closed after it, so the mutex is not held during
      // the close and the watcher finds no entry and leaves the chain to this call.
      chain = std::move(it->second);
      st.standaloneConns.erase(it);
    }
  }
  if (chain) (void)chain->CloseAll();
}

void startTunnelRule(Controller& c, const core::PortForwardRule& rule) {
  if (ruleBusy(c, rule.ID) || ruleStats(c, rule.ID).running) return;
  auto host = forwardingHost(c, rule);
  if (!host) {
    c.PushToast(ToastKind::Error, "请选择有效的承载主机");
    return;
  }
  std::shared_ptr<ssh::Client> carrier;
  // Standalone rules skip the search and always dial. Others borrow the first connected tab of
  // their host, and dial only if there is none with a live client pointer.
  if (!rule.Standalone) {
    for (const auto& t : c.Sessions) {
      if (t->IsLocal || t->State != SessionState::Connected || t->ConnCfg.ID != rule.ConnectionID) continue;
      if (!t->Dial || !t->Dial->DialRes || !t->Dial->DialRes->Client) continue;
      carrier = t->Dial->DialRes->Client;
      break;
    }
  }
  startArgs a;
  a.ctl = c.weak_from_this();
  forwardsState(c);
  a.st = c.Forwards;
  a.rule = rule;
  a.carrier = carrier;
  a.host = *host;
  a.cat = makeDialCatalog(c, *host);
  a.closed = c.ClosedSignal();
  a.store = c.Store.get();
  a.vault = c.Vault;
  a.gate = connectState(c).Gate;
  // Set before the task starts, so that a second click in the meantime is turned away by ruleBusy.
  // The worker's posted result clears it.
  c.ConnectingTunnels[rule.ID] = true;
  a.toastID = c.PushToast(ToastKind::Loading, "正在开启转发：" + rule.Name);
  // Copied out because `a` is moved into the task, and the refusal path below still needs both to
  // undo the busy mark and the toast.
  const std::string id = rule.ID, toast = a.toastID;
  if (!c.Tasks.Go([a = std::move(a)](const core::Context& task) mutable { runStartWorker(task, std::move(a)); })) {
    c.ConnectingTunnels.erase(id);
    c.DismissToast(toast);
  }
}

void ToggleTunnelRule(Controller& c, const core::PortForwardRule& rule) {
  if (c.Vault) c.Vault->TouchActivity();
  if (ruleBusy(c, rule.ID)) return;
  if (!ruleStats(c, rule.ID).running) {
    startTunnelRule(c, rule);
    return;
  }
  c.ConnectingTunnels[rule.ID] = true;
  // The ruleStats call above has already created the state, so this pointer is set.
  auto st = c.Forwards;
  std::weak_ptr<Controller> weak = c.weak_from_this();
  bool started = c.Tasks.Go([weak, st, rule](const core::Context&) {
    // Stopping closes connections and may block, so it is done in a task; the busy mark holds
    // until the posted callback removes it.
    stopTunnel(*st, rule.ID);
    PostTo(weak, [rule](Controller& c) {
      c.ConnectingTunnels.erase(rule.ID);
      c.PushToast(ToastKind::Info, "已停止转发：" + rule.Name);
      refreshTray(c);
    });
  });
  if (!started) c.ConnectingTunnels.erase(rule.ID);
}

void startAutoForwards(Controller& c, const SessionTabPtr& tab) {
  // A tab without a connection id is skipped, as it would otherwise match rules that have no host
  // set.
  if (!tab || tab->IsLocal || tab->ConnCfg.ID.empty()) return;
  // The list may be replaced by a reload while starting: walk a copy.
  const auto rules = c.ForwardRules;
  for (const auto& r : rules) {
    // startTunnelRule ignores rules already busy or running, so a second tab to the same host does
    // not start them twice.
    if (r.ConnectionID == tab->ConnCfg.ID && r.AutoStart) startTunnelRule(c, r);
  }
}

void closeForwards(Controller& c) {
  if (!c.Forwards) return;
  auto& st = *c.Forwards;
  {
    std::lock_guard lock(st.standaloneMu);
    // Entries are closed but stay in the map. Watchers woken by this wait for the lock, then find
    // their own chain and remove it.
    for (auto& [id, chain] : st.standaloneConns) (void)chain->CloseAll();
  }
  st.Tunnels->StopAll();
}

void InstallForwardHooks(Controller& c) {
  forwardsState(c);
  auto& h = c.Hooks;
  h.ruleRunning = [&c](const std::string& id) { return ruleStats(c, id).running; };
  h.toggleRule = [&c](const core::PortForwardRule& r) { ToggleTunnelRule(c, r); };
  h.sessionConnected = [&c](const SessionTabPtr& tab) { startAutoForwards(c, tab); };
  // Called from a session's watcher thread: the manager has its own lock.
  std::weak_ptr<ForwardsState> weak = c.Forwards;
  // Holds the state weakly and not the Controller, which the other hooks capture by reference,
  // since this one runs off the UI thread.
  h.sessionClientEnded = [weak](const std::shared_ptr<ssh::Client>& client) {
    if (auto st = weak.lock()) st->Tunnels->StopClient(client);
  };
  h.closing = [&c] { closeForwards(c); };
  h.modalSlots[ModalSlot::TunnelDialog] = [&c](Frame& f, const theme::Palette& p) {
    if (forwardsState(c).TunnelModal.Open) renderNewTunnelModal(c, f, p);
  };
}

}  // namespace workspace
