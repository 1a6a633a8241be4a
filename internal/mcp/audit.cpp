// The audit side of the service: one record per operation on every way out,
// and the verified reading of the log.
#include <filesystem>

#include "internal/ai/safety/redact.h"
#include "internal/audit/audit.h"
#include "internal/mcp/service.h"
#include "internal/vault/masking.h"

namespace mcp {

namespace {

std::string cleaned(std::string_view s) { return safety::SanitizeContext(s, false); }

const core::Error& errAuditUnreadable() {
  static const core::Error e("读取审计日志失败");
  return e;
}

}  // namespace

void Service::finishOperation(operation& op, std::optional<core::Error>& err) {
  auto clean = [&op](std::string_view s) { return vault::SanitizeLogText(op.redact(s)); };
  if (err) {
    std::string text = clean(err->Message());
    op.event.Error = text;
    if (text != err->Message()) err = core::Error(text);
    if (op.event.ExitCode == 0) op.event.ExitCode = 1;
  }
  if (!audit_) return;
  AuditEvent e = op.event;
  e.Source = clean(e.Source);
  e.SessionID = clean(e.SessionID);
  e.Host = clean(e.Host);
  if (e.EnvKeys) {
    for (auto& k : *e.EnvKeys) k = clean(k);
  }
  auto st = audit_->Record(e);
  if (st) return;
  // A signal ended the wait for the log's lock: say so, rather than leave
  // it to look like a fault of the log.
  const bool told = core::Is(st.error(), audit::ErrInterrupted()) && !(err && core::Is(*err, audit::ErrInterrupted()));
  const std::string why = told ? "：" + st.error().Message() : "";
  if (err) {
    err = core::WrapText(*err, err->Message() + "\n保存审计日志失败" + why);
  } else {
    err = why.empty() ? ErrAuditNotSaved() : core::WrapText(ErrAuditNotSaved(), ErrAuditNotSaved().Message() + why);
  }
}

const core::Error& ErrAuditNotSaved() {
  static const core::Error e("远端操作已结束，保存审计日志失败");
  return e;
}

core::Status Service::checkAudit() {
  if (!audit_) return core::Ok();
  if (auto st = audit_->Check(); !st) {
    if (core::Is(st.error(), audit::ErrInterrupted())) return st;
    return core::Fail(errAuditUnreadable());
  }
  return core::Ok();
}

core::Status Service::finishWith(operation& op, const core::Status& st) {
  std::optional<core::Error> err;
  if (!st) err = st.error();
  finishOperation(op, err);
  if (err) return core::Fail(*err);
  return core::Ok();
}

std::string AuditPath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "mcp-audit.jsonl").string();
}

AuditAdapter::AuditAdapter(std::string path) : path_(std::move(path)) {}

core::Status AuditAdapter::Record(const AuditEvent& ev) {
  audit::Entry e;
  e.Source = ev.Source;
  e.Action = ev.Action;
  e.SessionID = ev.SessionID;
  e.Host = ev.Host;
  e.Summary = ev.Summary;
  e.EnvKeys = ev.EnvKeys;
  e.StdinBytes = ev.StdinBytes;
  e.ExitCode = ev.ExitCode;
  e.Error = ev.Error;
  auto r = audit::NewLogger(path_).Append(std::move(e));
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status AuditAdapter::Check() { return audit::NewLogger(path_).CheckAppend(); }

core::Result<std::vector<AuditRow>> AuditAdapter::Read(std::string_view host, std::int64_t limit) {
  auto q = audit::VerifyAndQuery(path_, host, "", limit);
  if (q.Err) return core::Fail(*q.Err);
  if (!q.Result.Valid) {
    return core::Fail("审计日志第 " + std::to_string(q.Result.BrokenAtSeq) + " 条校验失败：" + q.Result.Reason);
  }
  std::vector<AuditRow> rows;
  rows.reserve(q.Entries.size());
  for (const auto& e : q.Entries) {
    AuditRow r;
    r.Seq = e.Seq;
    r.Timestamp = e.Timestamp;
    r.Source = cleaned(e.Source);
    r.Action = cleaned(e.Action);
    r.SessionID = e.SessionID;
    r.Host = cleaned(e.Host);
    r.Summary = cleaned(e.Summary);
    if (e.EnvKeys) {
      for (const auto& k : *e.EnvKeys) r.EnvKeys.push_back(cleaned(k));
    }
    r.StdinBytes = e.StdinBytes;
    r.ExitCode = e.ExitCode;
    r.Error = cleaned(e.Error);
    r.PrevHash = e.PrevHash;
    r.Hash = e.Hash;
    rows.push_back(std::move(r));
  }
  return rows;
}

core::Result<std::vector<AuditRow>> readAudit(AuditReader* reader, std::string_view host, std::int64_t limit) {
  if (reader == nullptr) return core::Fail("尚未配置审计日志读取器");
  auto rows = reader->Read(host, limit <= 0 ? 50 : limit);
  if (!rows) return core::Fail(errAuditUnreadable());
  return rows;
}

core::Result<std::vector<AuditRow>> Service::ReadAuditLog(const core::Context& ctx, std::string_view host,
                                                          std::int64_t limit, bool mcpOnly) {
  std::vector<std::string> ids;
  if (mcpOnly) {
    auto sessions = ListSessions(ctx, true);
    if (!sessions) return core::Fail(sessions.error());
    for (const auto& s : *sessions) ids.push_back(s.ID);
  }
  auto rows = readAudit(auditReader_.get(), host, limit);
  if (!mcpOnly || !rows) return rows;
  std::vector<AuditRow> kept;
  for (auto& r : *rows) {
    if (std::find(ids.begin(), ids.end(), r.SessionID) != ids.end()) kept.push_back(std::move(r));
  }
  return kept;
}

}  // namespace mcp
