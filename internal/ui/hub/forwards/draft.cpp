// The rule dialog's draft: defaults, the checks that turn it into a rule, and
// saving or removing the rule in a background task.
#include <algorithm>
#include <cctype>

#include "internal/core/hostport.h"
#include "internal/core/remoteurl.h"
#include "internal/ui/hub/forwards/forwards.h"
#include "internal/ui/kit/textfold.h"
#include "internal/ui/workspace/controller.h"
#include "internal/vault/masking.h"

namespace workspace {

// An empty ID alone makes this a new rule. The defaults then replace name, addresses and ports,
// while host, kind and the two switches still come from the rule passed in.
TunnelDraft newTunnelDraft(const core::PortForwardRule& rule) {
  TunnelDraft d;
  d.Open = true;
  d.EditingID = rule.ID;
  d.Name = rule.Name;
  d.ConnectionID = rule.ConnectionID;
  d.BindAddr = rule.BindAddr;
  d.BindPort = std::to_string(rule.BindPort);
  d.TargetHost = rule.TargetHost;
  d.TargetPort = std::to_string(rule.TargetPort);
  d.AutoStart = rule.AutoStart;
  d.Standalone = rule.Standalone;
  if (rule.ID.empty()) {
    d.Name = "Local-Forward";
    d.BindAddr = "127.0.0.1";
    d.BindPort = "15432";
    d.TargetHost = "127.0.0.1";
    d.TargetPort = "5432";
  }
  // rule() refuses an empty listen address, so a stored rule without one is shown with the
  // loopback address.
  if (d.BindAddr.empty()) d.BindAddr = "127.0.0.1";
  // A target port of 0 means none and is shown blank; a listen port of 0 stays, as it is a valid
  // choice.
  if (d.TargetPort == "0") d.TargetPort.clear();
  d.KindIdx = 0;
  // A kind missing from the table, such as "X", keeps index 0, so saving that draft would store
  // "L".
  for (std::size_t i = 0; i < kTunnelKinds.size(); ++i) {
    if (rule.Kind == kTunnelKinds[i].kind) {
      d.KindIdx = int(i);
      break;
    }
  }
  return d;
}

TunnelDraft removeTunnelDraft(const core::PortForwardRule& rule) {
  TunnelDraft d;
  d.Open = true;
  d.Removing = true;
  d.EditingID = rule.ID;
  d.Name = rule.Name;
  return d;
}

bool isLoopbackBind(std::string_view addr) {
  std::string_view h = trimWS(addr);
  if (h.empty()) return true;  // stored as 127.0.0.1
  return core::IsLoopbackHost(h);
}

core::Result<core::PortForwardRule> TunnelDraft::rule() const {
  std::string name(trimWS(Name));
  if (name.empty()) return core::Fail("请输入规则名称");
  // Guards the table lookup below, which uses the index unclamped.
  if (KindIdx < 0 || KindIdx >= int(kTunnelKinds.size())) return core::Fail("请选择转发类型");
  if (ConnectionID.empty()) return core::Fail("请选择承载主机");
  auto bind = core::forwardHost(BindAddr);
  if (!bind) return core::Fail("请输入有效的监听地址");
  // The listen port may be 0 or carry a plus sign, so "+80" passes; the target port below accepts
  // neither.
  auto bindPort = core::ParsePort(trimWS(BindPort), core::PortZero::Allowed, core::PortSign::Allowed);
  if (!bindPort) return core::Fail("监听端口应为 0–65535");
  core::PortForwardRule r;
  r.ID = EditingID;
  r.ConnectionID = ConnectionID;
  r.Name = name;
  r.Kind = kTunnelKinds[KindIdx].kind;
  r.BindAddr = *bind;
  r.BindPort = *bindPort;
  r.AutoStart = AutoStart;
  r.Standalone = Standalone;
  // Leftover target texts are neither checked nor stored for "D": the rule keeps an empty host and
  // port 0.
  if (r.Kind == "D") return r;
  auto target = core::forwardHost(TargetHost);
  if (!target) return core::Fail("请输入有效的目标地址");
  auto targetPort = core::ParsePort(trimWS(TargetPort));
  if (!targetPort) return core::Fail("目标端口应为 1–65535");
  r.TargetHost = *target;
  r.TargetPort = *targetPort;
  return r;
}

void saveTunnelDraft(Controller& c) {
  auto& st = forwardsState(c);
  if (st.TunnelModal.Busy) return;
  // A copy, so the task does not read the draft that the UI thread goes on using.
  const TunnelDraft d = st.TunnelModal;
  if (!d.EditingID.empty()) {
    auto it = c.ConnectingTunnels.find(d.EditingID);
    // A rule in transition can be neither edited nor removed. A running one can be removed,
    // because the task stops it, but not edited.
    if ((it != c.ConnectingTunnels.end() && it->second) || (!d.Removing && ruleStats(c, d.EditingID).running)) {
      st.TunnelModal.ErrorMsg = "请先停止转发";
      return;
    }
  }
  core::PortForwardRule rule;
  if (!d.Removing) {
    auto built = d.rule();
    if (!built) {
      st.TunnelModal.ErrorMsg = built.error().Message();
      return;
    }
    rule = *built;
    if (!forwardingHost(c, rule)) {
      st.TunnelModal.ErrorMsg = "请选择有效的承载主机";
      return;
    }
    // A listener other devices can reach (a "D" rule on 0.0.0.0 is an open
    // proxy into the user's networks) is saved only when allowed explicitly.
    if (!isLoopbackBind(rule.BindAddr) && !d.AllowExposed) {
      st.TunnelModal.ErrorMsg = "监听地址不是本机回环地址，请先确认允许其他设备连接";
      return;
    }
  }
  // Set before the task starts, so a second click returns at the top. It is cleared by the posted
  // result, or below if the task was not started.
  st.TunnelModal.Busy = true;
  st.TunnelModal.ErrorMsg.clear();
  std::weak_ptr<Controller> weak = c.weak_from_this();
  auto fwd = c.Forwards;
  auto* store = c.Store.get();
  bool started = c.Tasks.Go([weak, fwd, store, d, rule](const core::Context&) {
    // The store call does not use the task's own context, so cancelling that context does not
    // reach it.
    const auto bg = core::Context::Background();
    core::Status result;
    std::string success;
    std::optional<core::PortForwardRule> stored;
    if (d.Removing) {
      result = store->DeletePortForward(bg, d.EditingID);
      // Stopped only after the deletion succeeded: if the store fails, the rule stays listed and
      // keeps running.
      if (result) stopTunnel(*fwd, d.EditingID);
      success = "已删除转发：" + d.Name;
    } else {
      auto saved = store->SavePortForward(bg, rule);
      if (!saved)
        result = core::Fail(saved.error());
      else
        stored = std::move(*saved);
      success = "已保存转发：" + rule.Name;
    }
    std::optional<std::string> err;
    if (!result) err = vault::SanitizeLogText(result.error().Message());
    auto self = weak.lock();
    // With the controller gone or closed only the report is dropped; the change in the store
    // stands.
    if (!self || self->Closed()) return;
    self->PostUI([weak, err, success, stored, removed = d.Removing ? d.EditingID : std::string()] {
      auto c = weak.lock();
      if (!c || c->Closed()) return;
      auto& m = forwardsState(*c).TunnelModal;
      m.Busy = false;
      // A failure leaves the dialog open with the user's input, ready for another try.
      if (err) {
        m.ErrorMsg = *err;
        return;
      }
      m.Open = false;
      // The list gets the rule as the store returned it, not the one built from the draft.
      if (stored) c->PutForward(*stored);
      if (!removed.empty()) c->DropForward(removed);
      c->PushToast(ToastKind::Success, success);
    });
  });
  if (!started) st.TunnelModal.Busy = false;
}

}  // namespace workspace
