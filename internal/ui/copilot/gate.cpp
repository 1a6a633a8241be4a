// The command gate: the only way from an assistant's proposal to a terminal.
// A command is re-rated when it is sent, refused when it is not exactly what
// the user saw, needs a checked acknowledgement when it is high-risk, and is
// written to the terminal only after its audit record was appended.
#include <algorithm>

#include "internal/core/strings.h"
#include "internal/ai/safety/redact.h"
#include "internal/ui/copilot/copilot.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {


void refuse(Controller& c, const char* text) { c.PushToast(ToastKind::Error, text); }

// The acknowledgement holds for this send: ticked, and given for this very
// command, session title and target.
bool ackHolds(Controller& c, const aiCardAck& ack, std::string_view cmd, const aiCommandTarget& target) {
  if (!ack.ticked || ack.review.command.empty()) return false;
  return core::TrimmedCopy(ack.review.command) == cmd && ack.review.target == target &&
         ack.review.sessionTitle == aiSessionTitle(c);
}

// The send proper, on the UI thread once the record is in the log. The user
// may have switched tabs, or the session may have ended, while the record
// was written: the target is checked again right before the bytes go.
void deliver(Controller& c, const aiCommandTarget& target, const std::string& cmd, const std::string& toast) {
  if (!target.term || !(target == aiTarget(c))) {
    c.FinishToast(toast, ToastKind::Error, "当前会话已变更，请重新核对");
    return;
  }
  target.term->QueueInput(cmd + "\r");
  rememberCommand(c, cmd);
  if (c.Vault) c.Vault->TouchActivity();
  for (auto& m : copilotState(c).AICopilot.Messages)
    for (auto& card : m.Commands)
      if (card.Command == cmd) card.Executed = true;
  c.FinishToast(toast, ToastKind::Success, "命令已发送至终端");
  if (auto& hook = copilotState(c).auditAppended) hook();
}

}  // namespace

std::string aiSessionTitle(Controller& c) {
  auto tab = c.ActiveSession();
  if (!tab) return {};
  return aiDisplay(c, displaySessionName(tab->ConnCfg, tab->Title, c.PrivacyMask));
}

aiCommandTarget aiTarget(Controller& c) {
  auto tab = c.ActiveSession();
  if (!tab || !inMainWindow(tab) || tab->State != SessionState::Connected) return {};
  auto term = tab->PrimaryTerminal();
  if (!term || term->Exited() || term->Closed()) return {};
  return {tab, term};
}

bool aiCommandIntact(std::string_view cmd) {
  if (cmd.find("[REDACTED:") != std::string_view::npos) return false;
  if (cmd.find("\u2022") != std::string_view::npos) return false;
  while (!cmd.empty()) {
    const auto r = safety::terminalRune(cmd);
    // Line feeds separate the lines of a script; every other control (a TAB
    // included: an interactive shell completes on it) changes what runs.
    if (r.cp != '\n' && (r.cp < 0x20 || r.cp == 0x7F || (r.cp >= 0x80 && r.cp <= 0x9F))) return false;
    cmd.remove_prefix(std::max<std::size_t>(r.size, 1));
  }
  return true;
}

bool aiCommandVisible(Controller& c, std::string_view cmd) { return aiCommandIntact(cmd) && aiDisplay(c, cmd) == cmd; }

void InsertAICommand(Controller& c, std::string_view cmd) {
  if (!aiTarget(c).term) return;
  const std::string t = core::TrimmedCopy(cmd);
  if (t.empty() || !aiCommandVisible(c, t)) return;
  c.CommandInput = std::string(cmd);
  c.StageMode = 0;
  c.FocusMode = false;
  c.AIInlineOpen = false;
  c.PushToast(ToastKind::Info, "已填入命令栏");
}

void requestAICommand(Controller& c, const aiCommandTarget& target, std::string_view cmd,
                      const safety::RiskAssessment& risk, const aiCardAck& ack) {
  const safety::RiskAssessment r = safety::ClassifyCommand(core::TrimmedCopy(cmd));
  if (!aiNeedsAck(r)) {
    if (r.Level == safety::kRiskL0 && autoRunReadOnly(c)) {
      sendAICommand(c, target, cmd, ack, risk);
      return;
    }
    copilotState(c).confirm = pendingAICommand{target, std::string(cmd), r};
    return;
  }
  sendAICommand(c, target, cmd, ack, risk);
}

audit::Entry aiSendRecord(Controller& c, const SessionTab& tab, std::string_view cmd, std::string_view level) {
  audit::Entry e;
  e.Source = "ai";
  e.Action = "terminal_send";
  e.SessionID = tab.ConnCfg.ID.empty() ? tab.ID : tab.ConnCfg.ID;
  e.Host = tab.IsLocal ? "localhost" : safety::SanitizeContext(tab.ConnCfg.Host, false);
  e.Summary = std::string(level) + " \u00B7 " + safety::SanitizeContext(cmd, c.PrivacyMask);
  return e;
}

void sendAICommand(Controller& c, const aiCommandTarget& target, std::string_view command, const aiCardAck& ack,
                   const safety::RiskAssessment& risk) {
  if (!target.term || !(target == aiTarget(c))) return refuse(c, "当前会话已变更，请重新核对");
  const std::string cmd = core::TrimmedCopy(command);
  if (cmd.empty() || !aiCommandVisible(c, cmd)) return refuse(c, "请检查命令内容");
  const safety::RiskAssessment r = safety::ClassifyCommand(cmd);
  if ((aiNeedsAck(r) || aiNeedsAck(risk)) && !ackHolds(c, ack, cmd, target))
    return refuse(c, "请在命令卡上核对高危命令");
  if (!c.AuditLog) return refuse(c, "审计日志未就绪");

  const audit::Entry record = aiSendRecord(c, *target.tab, cmd, r.Level);
  const std::string toast = c.PushToast(ToastKind::Loading, "正在记录命令审计…");
  std::weak_ptr<Controller> weak = c.weak_from_this();
  const audit::Logger logger = *c.AuditLog;
  const bool started = c.Tasks.Go([weak, logger, record, target, cmd, toast](const core::Context&) {
    const bool ok = logger.Append(record).has_value();
    auto self = weak.lock();
    if (!self) return;
    Controller* raw = self.get();
    postAIUI(*self, [raw, ok, target, cmd, toast] {
      // Nothing reaches the terminal that the log does not hold.
      if (!ok) {
        raw->FinishToast(toast, ToastKind::Error, "审计日志未就绪");
        return;
      }
      deliver(*raw, target, cmd, toast);
    });
  });
  if (!started) c.FinishToast(toast, ToastKind::Error, "审计日志未就绪");
}

void OpenAICopilot(Controller& c) {
  c.AICopilotOpen = true;
  c.AIInlineOpen = false;  // the capsule's closing step runs in the next frame
}

void closeAICopilot(Controller& c) {
  c.AICopilotOpen = false;
  stopAIChat(c);
  for (auto& m : copilotState(c).AICopilot.Messages)
    for (auto& card : m.Commands) card.DangerAck = false;
}

void ToggleAICopilot(Controller& c) {
  if (c.AICopilotOpen)
    closeAICopilot(c);
  else
    OpenAICopilot(c);
}

}  // namespace workspace
