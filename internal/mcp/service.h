// The operation service behind the command line and the MCP server: it opens
// the store and vault of a data directory, resolves saved sessions and their
// jump routes, dials them with host-key checking that never asks, runs remote
// commands and file operations, and leaves one audit record per operation.
//
// The service never prompts and prints nothing: every refusal is an error
// value with a fixed Chinese text. One call at a time per service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/records.h"
#include "internal/ssh/dial.h"
#include "internal/ssh/hostkey.h"
#include "internal/storage/store.h"
#include "internal/vault/vault.h"

namespace sftp {
struct FileEntry;
class Service;
}  // namespace sftp

namespace mcp {

// ---- audit -----------------------------------------------------------------------

// One audited operation as handed to the sink.
struct AuditEvent {
  std::string Source;  // "cli" or "mcp"
  std::string Action;  // "exec", "list_remote_files", ...
  std::string SessionID;
  std::string Host;
  std::string Summary;
  std::optional<std::vector<std::string>> EnvKeys;  // exec only; absent = null
  std::int64_t StdinBytes = 0;
  std::int64_t ExitCode = 0;
  std::string Error;

  bool operator==(const AuditEvent&) const = default;
};

// One audit record as the readers return it; its JSON form lists the keys in
// ascending order.
struct AuditRow {
  std::uint64_t Seq = 0;
  std::string Timestamp;
  std::string Source;
  std::string Action;
  std::string SessionID;
  std::string Host;
  std::string Summary;
  std::vector<std::string> EnvKeys;  // empty list when the record has none
  std::int64_t StdinBytes = 0;
  std::int64_t ExitCode = 0;
  std::string Error;
  std::string PrevHash;
  std::string Hash;

  void WriteJSON(core::JsonWriter& w) const;
};

class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual core::Status Record(const AuditEvent& e) = 0;
  // The record of an operation that did something on a host: written even
  // when a signal comes while it waits (within a bound).
  virtual core::Status RecordOutcome(const AuditEvent& e) { return Record(e); }
  // Whether a record could be written now; asked before anything is done
  // on a host, so that nothing runs unrecorded.
  virtual core::Status Check() { return core::Ok(); }
};

class AuditReader {
 public:
  virtual ~AuditReader() = default;
  virtual core::Result<std::vector<AuditRow>> Read(std::string_view host, std::int64_t limit) = 0;
};

// The audit file of the data directory as sink and reader.
class AuditAdapter final : public AuditSink, public AuditReader {
 public:
  explicit AuditAdapter(std::string path);
  core::Status Record(const AuditEvent& e) override;
  core::Status RecordOutcome(const AuditEvent& e) override;
  // The log opens for writing, its chain verifies and there is room for a
  // record.
  core::Status Check() override;
  core::Result<std::vector<AuditRow>> Read(std::string_view host, std::int64_t limit) override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The operation ended as it did, but its audit record could not be written
// ("远端操作已结束，保存审计日志失败"); the results are still filled in.
const core::Error& ErrAuditNotSaved();

// The audit file of a data directory.
std::string AuditPath(const std::string& dataDir);

// The reader with the default limit (50) and the fixed errors of the front
// ends; an absent reader fails with "尚未配置审计日志读取器".
core::Result<std::vector<AuditRow>> readAudit(AuditReader* reader, std::string_view host, std::int64_t limit);

// ---- sessions --------------------------------------------------------------------

// A saved connection as shown to scripts and agents: no secret, no secret id.
struct SafeSession {
  std::string ID;
  std::string Name;
  std::string GroupName;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string AuthType;
  std::optional<std::vector<std::string>> JumpChain;
  std::optional<std::vector<std::string>> Tags;
  std::string InitialDir;
  bool AllowMCP = false;
  std::int64_t LastConnectedAt = 0;

  void WriteJSON(core::JsonWriter& w) const;
};

SafeSession safeSession(const core::Connection& c);

// ---- requests and results ----------------------------------------------------------

// The fields every request begins with. The command line sends Source "cli",
// MCPOnly false and AllowSavedCredentials true; the MCP server "mcp", true and
// its settings.
struct RequestBase {
  std::string Source;  // empty means "cli"
  std::string Session;
  // Also confines local paths to the home and temporary folders (the MCP
  // server's requests; the command line's user is the person at the keyboard).
  bool MCPOnly = false;
  bool AllowSavedCredentials = false;
};

struct ExecRequest : RequestBase {
  bool AllowSudo = false;
  // The script runs under the kernel's no_new_privs (setpriv), so that no
  // setuid or file-capability program started by it gains privileges: the
  // MCP server's runs while its sudo permission is off. Where the server
  // cannot set it the script runs without it and the result says so.
  bool NoElevation = false;
  std::string Command;
  std::string CWD;
  std::map<std::string, std::string> Env;
  std::string Stdin;
  bool Sudo = false;
  std::string RunAs;
  std::int64_t TimeoutSec = 0;
  std::int64_t MaxOutputBytes = 0;
};

struct ExecResult {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
  bool Truncated = false;
  // Set when a run asked for NoElevation on a server that cannot set
  // no_new_privs (kTextOnlyNotice); written as "notice" when not empty.
  std::string Notice;

  void WriteJSON(core::JsonWriter& w) const;
};

inline constexpr std::string_view kTextOnlyNotice =
    "远端无法设置 no_new_privs（没有 /usr/bin/setpriv 或不是 Linux），提权只按命令文本检查";

// Refusals of a guarded run (nothing of the script ran, except where the
// server could not say).
inline constexpr std::string_view kGuardLost =
    "此主机此前在 no_new_privs 守护下运行命令，这次远端不能设置它（/usr/bin/setpriv 缺失或被拒绝），命令未执行；"
    "请在远端检查 util-linux 的 setpriv，或改用没有 sudo 权限的账户";
inline constexpr std::string_view kGuardUnconfirmed =
    "远端的守护 shell 没有在 /proc/self/status 中看到 NoNewPrivs，命令未执行";
inline constexpr std::string_view kGuardSilent =
    "远端没有报告 no_new_privs 守护的状态（登录 shell 的启动文件可能改变了命令），无法确认命令受到守护";

// The preference that lists the targets ("user@host:port") where a guarded
// run saw no_new_privs set.
inline constexpr std::string_view kPrefGuardedHosts = "mcp_guarded_hosts";

struct ListFilesRequest : RequestBase {
  std::string RemotePath;
};

struct ReadFileRequest : RequestBase {
  std::string RemotePath;
  std::int64_t MaxBytes = 0;
  std::int64_t MaxLines = 0;
};

struct ReadFileResult {
  std::string RemotePath;
  std::string Content;
  std::int64_t Bytes = 0;
  std::int64_t Lines = 0;
  bool Truncated = false;

  void WriteJSON(core::JsonWriter& w) const;
};

struct TransferRequest : RequestBase {
  std::string LocalPath;
  std::string RemotePath;
  bool Overwrite = false;
};

struct TransferFileResult {
  std::string LocalPath;
  std::string RemotePath;
  std::int64_t Bytes = 0;

  void WriteJSON(core::JsonWriter& w) const;
};

// A listed remote row written as JSON (keys are the field names, in order).
void WriteFileEntryJSON(core::JsonWriter& w, const sftp::FileEntry& e);

// Limits of the operations.
inline constexpr std::int64_t kExecTimeoutDefault = 30;
inline constexpr std::int64_t kExecTimeoutMax = 300;
inline constexpr std::int64_t kOutputDefault = 1048576;
inline constexpr std::int64_t kOutputMax = 4194304;
inline constexpr std::int64_t kReadBytesDefault = 524288;
inline constexpr std::int64_t kReadBytesMax = 2097152;
inline constexpr std::int64_t kReadLinesDefault = 500;

// ---- one audited operation ---------------------------------------------------------

class operation {
 public:
  operation(std::string_view source, std::string_view action, std::string_view summary);
  ~operation();
  operation(const operation&) = delete;
  operation& operator=(const operation&) = delete;

  AuditEvent event;
  // Something may have been done on the host (a command sent, a file
  // session opened): its record is then written even after a signal.
  bool acted = false;
  // Every secret unsealed for this operation, in the order of loading.
  std::vector<std::string> secrets;

  // The text with every known secret replaced by "[REDACTED]"; the longest
  // secret wins where several match at one position.
  std::string redact(std::string_view text);
  // The same for a text this operation owns: handed back as it is when it
  // holds no secret.
  std::string redactOwned(std::string text);
  void addSecret(std::string s);

 private:
  bool sorted_ = false;
};

// ---- the service -------------------------------------------------------------------

struct ServiceOptions {
  std::string VaultPassword;  // empty: VELMORA_VAULT_PASSWORD supplies it
  std::shared_ptr<AuditSink> Sink;
  std::shared_ptr<AuditReader> Reader;
};

using Route = std::vector<core::Connection>;

// What closes a dialled chain, from the context's hook or from its owner:
// first the step set with BeforeClose (once), then the chain.
class chainCloser {
 public:
  explicit chainCloser(std::shared_ptr<ssh::DialResult> chain) : chain_(std::move(chain)) {}
  void setBeforeClose(std::function<void()> fn);
  void close();
  const std::shared_ptr<ssh::DialResult>& chain() const { return chain_; }

 private:
  std::shared_ptr<ssh::DialResult> chain_;
  std::mutex mu_;
  std::function<void()> before_;
};

// A dialled chain. Close (also run by the destructor) closes it exactly once:
// either here or from the hook that closes it when the context ends.
class DialledChain {
 public:
  DialledChain(std::shared_ptr<chainCloser> closer, core::DoneRegistration hook, std::string targetPassword)
      : closer_(std::move(closer)), hook_(std::move(hook)), targetPassword_(std::move(targetPassword)) {}
  ~DialledChain();
  DialledChain(const DialledChain&) = delete;
  DialledChain& operator=(const DialledChain&) = delete;

  ssh::Client& client() { return *closer_->chain()->Client; }
  const std::shared_ptr<ssh::Client>& clientPtr() { return closer_->chain()->Client; }
  // A step run before the chain is closed, also when the context's end
  // closes it (to stop a remote command first); an empty one clears it.
  void BeforeClose(std::function<void()> fn) { closer_->setBeforeClose(std::move(fn)); }
  // The target's saved password (empty when none or not allowed).
  const std::string& targetPassword() const { return targetPassword_; }
  void Close();

 private:
  std::shared_ptr<chainCloser> closer_;
  core::DoneRegistration hook_;
  std::string targetPassword_;
  bool closed_ = false;
};

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Locks the vault and closes the store.
  core::Status Close();

  core::Result<std::vector<SafeSession>> ListSessions(const core::Context& ctx, bool mcpOnly);
  core::Result<core::Connection> ResolveSession(const core::Context& ctx, std::string_view ref, bool mcpOnly);
  core::Result<SafeSession> GetSession(const core::Context& ctx, std::string_view ref, bool mcpOnly);

  // Runs one command. `out` holds what the run produced on every path that
  // ran it, also when an error is returned.
  core::Status Exec(const core::Context& ctx, const ExecRequest& req, ExecResult& out);

  core::Status ListRemoteFiles(const core::Context& ctx, const ListFilesRequest& req,
                               std::vector<sftp::FileEntry>& out);
  core::Status ReadRemoteTextFile(const core::Context& ctx, const ReadFileRequest& req, ReadFileResult& out);
  core::Status UploadFile(const core::Context& ctx, const TransferRequest& req, TransferFileResult& out);
  core::Status DownloadFile(const core::Context& ctx, const TransferRequest& req, TransferFileResult& out);

  core::Result<std::vector<AuditRow>> ReadAuditLog(const core::Context& ctx, std::string_view host, std::int64_t limit,
                                                   bool mcpOnly);

  // The shared steps of every operation (exposed for tests).
  core::Result<Route> planRoute(const core::Context& ctx, operation& op, std::string_view ref, bool mcpOnly);
  core::Status loadHops(const core::Context& ctx, operation& op, const Route& route, bool allowSaved,
                        std::vector<ssh::ResolvedHop>& hops);
  core::Result<std::unique_ptr<DialledChain>> dial(const core::Context& ctx, operation& op, const Route& route,
                                                   bool allowSaved);
  // Writes the operation's audit record; may replace `err`.
  void finishOperation(operation& op, std::optional<core::Error>& err);
  // The same for the outcome `st`; returns the outcome as it then stands.
  core::Status finishWith(operation& op, const core::Status& st);

  storage::Store& store() { return *store_; }
  vault::EnvelopeVault& vault() { return *vault_; }
  const std::string& dataDir() const { return dataDir_; }

 private:
  friend core::Result<std::unique_ptr<Service>> OpenService(const core::Context&, const std::string&, ServiceOptions);
  Service() = default;
  core::Status unlockVault(const core::Context& ctx, const std::string& password);
  core::Status withSFTP(const core::Context& ctx, operation& op, const RequestBase& req,
                        const std::function<core::Status()>& localCheck,
                        const std::function<core::Status(sftp::Service&)>& step);
  // Refuses a local path (resolved by the caller) inside the data directory
  // (database, device key, audit log) or naming one of its files or folders
  // under another name (a hard link, a bind mount).
  core::Status checkLocalPath(const std::filesystem::path& real);
  // Before anything is done on a host: the audit sink can take the record
  // ("读取审计日志失败" otherwise).
  core::Status checkAudit();

  std::unique_ptr<storage::Store> store_;
  std::shared_ptr<vault::EnvelopeVault> vault_;
  std::string dataDir_;
  std::shared_ptr<ssh::HostKeyVerifier> verifier_;
  std::shared_ptr<AuditSink> audit_;
  std::shared_ptr<AuditReader> auditReader_;
};

core::Result<std::unique_ptr<Service>> OpenService(const core::Context& ctx, const std::string& dataDir,
                                                   ServiceOptions opts);

// The question callback of the service's verifier: refuses every key that is
// not already trusted, with the texts that send the user to the desktop.
core::Result<ssh::HostKeyDecision> refuseHostKey(const core::Context& ctx, const ssh::HostKeyPrompt& p);

// ---- shared rules ------------------------------------------------------------------

core::Result<core::Connection> matchSession(const std::vector<core::Connection>& conns, std::string_view ref);
core::Result<core::Connection> matchUnique(const std::vector<core::Connection>& conns,
                                           const std::function<bool(const core::Connection&)>& pred);
core::Result<Route> resolveRoute(const std::vector<core::Connection>& conns, bool mcpOnly,
                                 const core::Connection& target);

// The first n bytes, shortened so that the text ends on a whole character.
std::string cutUTF8(std::string_view text, std::size_t n);
// The context's own error once it has ended, else `err`.
core::Error contextError(const core::Context& ctx, const core::Error& err);
// `def` for values of 0 or less, else the smaller of value and max.
std::int64_t bounded(std::int64_t value, std::int64_t def, std::int64_t max);

// Moves `src` to `dst` unless `dst` exists ("本地目标已存在: ..."); where the
// file system cannot rename without replacing (or with `forceCopy`), `dst` is
// created exclusively and the bytes are copied.
core::Status placeNoReplace(const std::string& src, const std::string& dst, bool forceCopy);

// Text from outside (names, paths, messages) as a terminal may show it:
// control characters (C0 with line breaks and tabs, DEL, C1), line and
// paragraph separators, direction marks and overrides, and bytes that are
// not UTF-8 are written as escapes (\n, \x1b, \u009b); everything else as it
// is. Applying it twice gives the same text as applying it once.
std::string Printable(std::string_view text);

// POSIX shell quoting of one word.
std::string shellQuote(std::string_view word);

// ---- remote command pieces ---------------------------------------------------------

core::Result<std::string> commandScript(const std::vector<std::string>& envNames, const ExecRequest& req);

struct SudoCommand {
  std::string command;
  std::optional<std::string> passwordLine;  // the password and "\n"
};
SudoCommand sudoCommand(std::string_view script, std::string_view runAs, std::string_view password,
                        std::string_view marker, std::size_t stdinLen);
// "__velmora_sudo_" + 26 random base32 characters + "__".
std::string newSudoMarker();
// "__velmora_<kind>_" + 26 random base32 characters + "__".
std::string newRunMarker(std::string_view kind);

// The command line that runs `script` under no_new_privs: a fixed starter
// handed the script as one positional argument (so nothing in it is read by
// the login shell or the starter) runs it with
// `/usr/bin/setpriv --no-new-privs -- /bin/sh -c SCRIPT` (every program by
// its absolute path, so nothing on the account's PATH takes part); the
// guarded shell confirms from its own /proc/self/status, with built-ins
// only, that the flag is set before it runs the script. It reports on
// standard error, as one line of `marker`, a blank and a word:
//   "held"        the flag is set; the script runs next, in user, mount and
//                 pid namespaces of its own where it cannot see the account's
//                 other processes nor change the files a login runs; where
//                 the server does not allow that, the word is followed by
//                 " processes" and/or " login-files" (what it can reach);
//   "unconfirmed" the guarded shell did not find the flag; nothing ran;
//   "lost"        the server cannot set the flag and `mustHold` was given
//                 (it could before); nothing ran;
//   "text-only"   the server cannot set the flag; the script runs without it.
// Standard input, output, error and the exit status are the script's own.
std::string noElevationCommand(std::string_view script, std::string_view marker, bool mustHold);
// The result's notice for a "held ..." status that names what the run could
// reach; empty when it reached neither.
std::string guardReachNotice(std::string_view status);

using writerFunc = std::function<void(std::string_view)>;

// The shared output budget of one run. Each stream is kept in one string:
// a small one first, then room for the whole budget in huge pages once the
// stream outgrows it. The texts are handed over, not copied, once the run
// has ended.
class outputCapture {
 public:
  explicit outputCapture(std::int64_t budget);
  // Each stream's bytes, kept up to the budget left; what comes after the
  // budget is dropped. Both may be called at once, from different threads.
  writerFunc stdoutWriter();
  writerFunc stderrWriter();
  std::string takeStdout();
  std::string takeStderr();
  bool truncated();

 private:
  void keep(std::string& dst, std::string_view b);
  // Room for `want` more bytes in `dst` (the lock held).
  void makeRoom(std::string& dst, std::size_t want) const;

  std::mutex mu_;
  std::string out_, err_;
  std::int64_t remaining_;
  std::size_t room_;  // the budget, bounded
  bool truncated_ = false;
};

// Drops a marker line from standard error (sudo's start marker, or the
// no_new_privs starter's line that it could not set the flag) and remembers
// whether it came.
class sudoStatusWriter {
 public:
  sudoStatusWriter(writerFunc dst, std::string marker) : dst_(std::move(dst)), marker_(std::move(marker)) {}
  void Write(std::string_view b);
  void flush();
  bool started() const { return started_; }

 private:
  writerFunc dst_;
  std::string marker_;
  std::string tail_;
  bool started_ = false;
};

// Takes the guard's status line (`marker`, a blank, a word) out of standard
// error, wherever the writes split it, and keeps the word; everything else
// passes through in order.
class guardStatusWriter {
 public:
  guardStatusWriter(writerFunc dst, std::string marker) : dst_(std::move(dst)), prefix_(std::move(marker) + " ") {}
  void Write(std::string_view b);
  void flush();
  // The word of the status line; empty until it came.
  const std::string& status() const { return status_; }

 private:
  writerFunc dst_;
  std::string prefix_;
  std::string tail_;
  std::string status_;
  bool done_ = false;
};

}  // namespace mcp
