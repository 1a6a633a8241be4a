// The audit side of the service: one record per operation on every way out,
// and the verified reading of the log.
#include <filesystem>

#include "internal/ai/safety/redact.h"
#include "internal/audit/audit.h"
#include "internal/mcp/service.h"
#include "internal/vault/masking.h"

namespace mcp {

namespace {

// Writes one audit record when an operation finishes and reads records back only from a log whose
// hash chain verifies. On the way out, finishWith hands the operation's status to finishOperation,
// which redacts the event gathered during the run, stores it and may change the status the caller
// gets. checkAudit comes earlier, before the server is dialled, so a log that fails its check
// stops the run while nothing remote has happened. Reading goes from ReadAuditLog through
// readAudit to AuditAdapter, which does the file work and cleans text fields again.
std::string cleaned(std::string_view s) { return safety::SanitizeContext(s, false); }

const core::Error& errAuditUnreadable() {
  static const core::Error e("读取审计日志失败");
  return e;
}

// "读取审计日志失败：" and the cause.
core::Error auditUnreadable(std::string_view cause) {
  return core::WrapText(errAuditUnreadable(), errAuditUnreadable().Message() + "：" + std::string(cause));
}

// Matches the verifier's reasons by exact text; one not listed here passes through unchanged, so
// the message still names a cause.
std::string reasonText(std::string_view reason) {
  if (reason == "truncated JSONL record") return "最后一条记录不完整";
  if (reason == "invalid JSONL entry") return "不是有效的审计记录";
  if (reason == "sequence discontinuity") return "序号不连续，有记录被删除或调换";
  if (reason == "previous hash mismatch") return "与上一条记录的哈希链接不符";
  if (reason == "entry hash mismatch") return "记录内容与其哈希不符，已被改动";
  return std::string(reason);
}

// What is wrong with a chain that does not verify, and the way out.
std::string brokenChainText(const audit::VerifyResult& r, const std::string& path) {
  const std::string line = std::to_string(r.BrokenAtSeq);
  if (r.Reason == "oversized JSONL record") {
    return "审计日志 " + path + " 第 " + line +
           " 行超过 1 MiB，不是本程序写的记录：请把它移到别处保存（下次操作会新建审计日志）";
  }
  return "审计日志 " + path + " 第 " + line + " 行校验失败（" + reasonText(r.Reason) +
         "）：请把它移到别处保存以便核查，其中第 " + line + " 行之前的记录仍然有效（下次操作会新建审计日志）";
}

}  // namespace

// `err` goes both ways: it brings in the operation's failure and leaves with cleaned text, or with
// a failure of the log added.
void Service::finishOperation(operation& op, std::optional<core::Error>& err) {
  auto clean = [&op](std::string_view s) { return vault::SanitizeLogText(op.redact(s)); };
  if (err) {
    // A server's words reach terminals and logs escaped: no control
    // sequence, and no line break that could pass for a line of our own.
    std::string text = Printable(clean(err->Message()));
    op.event.Error = text;
    // Replaced only when cleaning changed the text, so an untouched error keeps its identity for
    // the core::Is test below.
    if (text != err->Message()) err = core::Error(text);
    // A code set during the run stays, such as 126 for a refused guard; a failure that set none is
    // recorded as 1.
    if (op.event.ExitCode == 0) op.event.ExitCode = 1;
  }
  if (!audit_) return;
  // Cleaned on a copy, so the operation's own event keeps these fields as they were.
  AuditEvent e = op.event;
  e.Source = clean(e.Source);
  e.SessionID = clean(e.SessionID);
  e.Host = clean(e.Host);
  if (e.EnvKeys) {
    for (auto& k : *e.EnvKeys) k = clean(k);
  }
  // Exec sets `acted` just before it requests the command: a failed dial goes to Record, anything
  // later to RecordOutcome.
  auto st = op.acted ? audit_->RecordOutcome(e) : audit_->Record(e);
  if (st) return;
  // A signal ended the wait for the log's lock: say so, rather than leave
  // it to look like a fault of the log.
  const bool told = core::Is(st.error(), audit::ErrInterrupted()) && !(err && core::Is(*err, audit::ErrInterrupted()));
  const std::string why = told ? "：" + st.error().Message() : "";
  if (err) {
    err = core::WrapText(*err, err->Message() + "\n保存审计日志失败" + why);
  } else {
    // The operation succeeded, yet the caller gets an error: an unrecorded run is not reported as
    // a plain success.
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
    // Passed on unwrapped, so an interrupted wait does not read as an unreadable log.
    if (core::Is(st.error(), audit::ErrInterrupted())) return st;
    return core::Fail(auditUnreadable(vault::SanitizeLogText(st.error().Message())));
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

namespace {

audit::Entry entryOf(const AuditEvent& ev) {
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
  return e;
}

}  // namespace

core::Status AuditAdapter::Record(const AuditEvent& ev) {
  auto r = audit::NewLogger(path_).Append(entryOf(ev));
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status AuditAdapter::RecordOutcome(const AuditEvent& ev) {
  auto r = audit::NewLogger(path_).AppendOutcome(entryOf(ev));
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

core::Status AuditAdapter::Check() {
  auto st = audit::NewLogger(path_).CheckAppend();
  if (st || !core::Is(st.error(), audit::ErrBrokenChain())) return st;
  // Where the chain breaks, and why, from a read of the log.
  auto v = audit::VerifyChain(path_);
  // This second read can fail, or find the chain valid if the file changed in between; the first
  // error then stands without a location.
  if (v.Err || v.Result.Valid) return st;
  return core::Fail(core::WrapText(st.error(), brokenChainText(v.Result, path_)));
}

core::Result<std::vector<AuditRow>> AuditAdapter::Read(std::string_view host, std::int64_t limit) {
  auto q = audit::VerifyAndQuery(path_, host, "", limit);
  if (q.Err) return core::Fail(*q.Err);
  // One broken link withholds every row, including those before the break.
  if (!q.Result.Valid) return core::Fail(brokenChainText(q.Result, path_));
  std::vector<AuditRow> rows;
  rows.reserve(q.Entries.size());
  for (const auto& e : q.Entries) {
    AuditRow r;
    r.Seq = e.Seq;
    r.Timestamp = e.Timestamp;
    r.Source = cleaned(e.Source);
    r.Action = cleaned(e.Action);
    // Kept as stored, because ReadAuditLog compares it exactly with session IDs.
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
  // Zero or a negative limit means 50 rows; 7 stays 7.
  auto rows = reader->Read(host, limit <= 0 ? 50 : limit);
  if (!rows) return core::Fail(auditUnreadable(vault::SanitizeLogText(rows.error().Message())));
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
    // Filters after the limit was applied: if 10 of 50 rows read match, 10 come back, and older
    // matches are not fetched.
    if (std::find(ids.begin(), ids.end(), r.SessionID) != ids.end()) kept.push_back(std::move(r));
  }
  return kept;
}

}  // namespace mcp
