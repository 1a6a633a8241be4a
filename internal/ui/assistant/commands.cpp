// The assistant's shared state, the session context of a request, the
// display masking of AI texts, and the command gate: the only way from an
// assistant's proposal to a terminal. A command is re-rated when it is sent,
// refused when it is not exactly what the user saw, needs a checked
// acknowledgement when it is high-risk, and is written to the terminal only
// after its audit record was appended.
#include "internal/ui/assistant/commands.h"

#include <sys/utsname.h>

#include <algorithm>
#include <fstream>

#include "internal/ai/safety/redact.h"
#include "internal/core/strings.h"
#include "internal/ui/kit/masked_endpoint.h"
#include "internal/ui/session/dial_worker.h"
#include "internal/ui/workspace/deskstate.h"
#include "internal/vault/vault.h"

namespace workspace {

namespace {

constexpr std::size_t kFileSnippetBytes = 24576;

std::optional<provider::ProviderProfile> deskProfile(Controller& c) {
  const auto& ai = deskState(c).AISettings;
  for (const auto& p : ai.Profiles) {
    if (p.ID != ai.ActiveProfileID || !p.Enabled) continue;
    provider::ProviderProfile pp;
    pp.ID = p.ID;
    pp.Name = p.Name;
    pp.Kind = p.Kind;
    pp.BaseURL = p.BaseURL;
    pp.Model = p.Model;
    pp.Enabled = p.Enabled;
    pp = pp.Normalized();
    if (pp.Model.empty()) return std::nullopt;
    return pp;
  }
  return std::nullopt;
}

std::string hostOf(const std::string& url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    return close == std::string::npos ? std::string() : auth.substr(1, close - 1);
  }
  if (auto colon = auth.rfind(':'); colon != std::string::npos) auth = auth.substr(0, colon);
  return auth;
}

void refuse(Controller& c, const char* text) { c.PushToast(ToastKind::Error, text); }

// The acknowledgement holds for this send: ticked, and given for this very
// command, session title and target.
bool ackHolds(Controller& c, const aiCardAck& ack, std::string_view cmd, const aiCommandTarget& target) {
  if (!ack.ticked || ack.review.command.empty()) return false;
  return core::TrimmedCopy(ack.review.command) == cmd && ack.review.target == target &&
         ack.review.sessionTitle == aiSessionTitle(c);
}

// The record that says a send whose record was written did not happen: the
// same fields, its own action.
audit::Entry cancelledRecord(audit::Entry e) {
  e.Action = "terminal_send_cancelled";
  e.Error = "当前会话已变更，请重新核对";
  return e;
}

// Whether the command still goes where it was meant to: the same tab and
// terminal are the target now.
bool targetHolds(Controller& c, const aiCommandTarget& target) {
  return !c.Closed() && target.term && target == aiTarget(c);
}

// The send proper, on the UI thread once the record is in the log. The
// target was checked under the audit file's lock right before the record was
// written; should it have changed since, nothing goes and the log gains the
// cancellation.
void deliver(Controller& c, const aiCommandTarget& target, const std::string& cmd, const std::string& toast,
             const audit::Logger& logger, const audit::Entry& record) {
  if (!targetHolds(c, target)) {
    c.FinishToast(toast, ToastKind::Error, "当前会话已变更，请重新核对");
    (void)c.Tasks.Go([logger, e = cancelledRecord(record)](const core::Context&) { (void)logger.Append(e); });
    return;
  }
  target.term->QueueInput(cmd + "\r");
  rememberCommand(c, cmd);
  if (c.Vault) c.Vault->TouchActivity();
  auto& st = assistantState(c);
  if (st.commandSent) st.commandSent(cmd);
  c.FinishToast(toast, ToastKind::Success, "命令已发送至终端");
  if (st.auditAppended) st.auditAppended();
}

}  // namespace

// ---- the shared state ----

AssistantState& assistantState(Controller& c) {
  auto& d = deskState(c);
  if (!d.Assistant) d.Assistant = std::make_shared<AssistantState>();
  return *d.Assistant;
}

bool autoRunReadOnly(Controller& c) {
  return assistantState(c).AutoRunReadOnly || deskState(c).AISettings.AutoRunReadOnly;
}

std::optional<provider::ProviderProfile> usableAIProfile(Controller& c) {
  auto& st = assistantState(c);
  auto p = st.activeProfile ? st.activeProfile() : deskProfile(c);
  if (p && (!p->Enabled || core::TrimmedCopy(p->Model).empty())) return std::nullopt;
  return p;
}

std::string localOSName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (in && std::getline(in, line)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      std::string v = line.substr(12);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      if (!v.empty()) return v;
    }
  }
  struct utsname u {};
  if (uname(&u) == 0 && u.sysname[0]) return u.sysname;
  return "Linux";
}

// ---- display masking ----

std::string aiDisplay(Controller& c, std::string_view text) {
  std::string out(text);
  if (c.PrivacyMask) {
    for (const auto& tab : c.Sessions)
      if (tab) out = maskAIContextText(out, tab->ConnCfg);
    if (auto p = usableAIProfile(c)) {
      std::string host = hostOf(p->BaseURL);
      if (!host.empty()) core::ReplaceAll(out, host, maskAIHost(host));
    }
  }
  return aiDisplayText(out, c.PrivacyMask);
}

std::string aiContextInput::display(std::string_view text) const {
  std::string out(text);
  if (snapshot.PrivacyMask) out = maskAIContextText(out, conn);
  return aiDisplayText(out, snapshot.PrivacyMask);
}

// ---- context ----

aiContextInput captureAIContext(Controller& c, bool attachTerminal, bool attachFile, bool attachError) {
  aiContextInput in;
  in.snapshot.PrivacyMask = c.PrivacyMask;
  auto tab = c.ActiveSession();
  if (!tab) return in;
  in.term = tab->PrimaryTerminal();
  in.conn = tab->ConnCfg;
  in.tail = attachTerminal;
  in.snapshot.SessionTitle = displaySessionName(tab->ConnCfg, tab->Title, c.PrivacyMask);
  in.snapshot.HostLabel = maskEndpoint(tab->ConnCfg.Username, tab->ConnCfg.Host, tab->ConnCfg.Port, c.PrivacyMask);
  in.snapshot.OSInfo = !tab->Metrics.PrettyOS.empty() ? tab->Metrics.PrettyOS : tab->Metrics.OSRelease;
  in.snapshot.CWD = tab->RemoteCWD;
  auto& st = assistantState(c);
  if (tab->IsLocal) {
    in.snapshot.CWD = tab->LocalCWD;
    if (in.snapshot.OSInfo.empty()) {
      if (st.localOS.empty()) st.localOS = localOSName();
      in.snapshot.OSInfo = st.localOS;
    }
  }
  aiEditorInfo ed;
  if ((attachFile || attachError) && st.editorContext) ed = st.editorContext(tab, attachFile);
  if (attachFile && ed.hasEditor) {
    in.snapshot.ActiveFilePath = ed.filePath;
    if (ed.buffer) {
      in.editor = ed.buffer;
      in.hasEditor = true;
    }
  }
  if (attachError) {
    if (!tab->ErrorMsg.empty())
      in.snapshot.LastErrorOutput = tab->ErrorMsg;
    else if (!ed.sftpError.empty())
      in.snapshot.LastErrorOutput = ed.sftpError;
    else if (ed.hasEditor && ed.saveError)
      in.snapshot.LastErrorOutput = ed.statusMsg;
  }
  return in;
}

aiContextInput aiContextInput::resolve() const {
  aiContextInput out = *this;
  auto& s = out.snapshot;
  if (term) {
    std::string dir = term->WorkingDirectory();
    if (!dir.empty()) s.CWD = dir;
    if (tail) s.TerminalTail = term->AllText();
  }
  if (hasEditor && editor) s.ActiveFileSnippet = editor->substr(0, std::min(editor->size(), kFileSnippetBytes));
  if (s.PrivacyMask) {
    for (std::string* f :
         {&s.OSInfo, &s.CWD, &s.TerminalTail, &s.ActiveFilePath, &s.ActiveFileSnippet, &s.LastErrorOutput})
      *f = maskAIContextText(*f, conn);
  }
  return out;
}

// ---- the command gate ----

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
    assistantState(c).confirm = pendingAICommand{target, std::string(cmd), r};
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
    // Asked under the audit file's lock, however long it took to get: the
    // record is written only for a command that can still be sent.
    auto stillWanted = [&] {
      auto self = weak.lock();
      bool holds = false;
      return self && self->UI.RunOnUI([&] { holds = targetHolds(*self, target); }) && holds;
    };
    const auto appended = logger.Append(record, stillWanted);
    const bool withdrawn = !appended && core::Is(appended.error(), audit::ErrWithdrawn());
    const bool ok = appended.has_value();
    auto self = weak.lock();
    if (!self) return;
    Controller* raw = self.get();
    postAIUI(*self, [raw, ok, withdrawn, target, cmd, toast, logger, record] {
      // Nothing reaches the terminal that the log does not hold.
      if (withdrawn) {
        raw->FinishToast(toast, ToastKind::Error, "当前会话已变更，请重新核对");
      } else if (!ok) {
        raw->FinishToast(toast, ToastKind::Error, "审计日志未就绪");
      } else {
        deliver(*raw, target, cmd, toast, logger, record);
      }
    });
  });
  if (!started) c.FinishToast(toast, ToastKind::Error, "审计日志未就绪");
}

}  // namespace workspace
