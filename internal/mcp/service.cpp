/*
 * Opens a data directory's store and vault, finds saved sessions, works out their jump routes and
 * dials them. An operation runs planRoute, which names the target in the audit event and orders
 * the hops, then dial, which has loadHops unseal the credentials and returns a DialledChain. The
 * operation object passes through these steps and collects each unsealed secret, so that redact
 * can later remove them from text. Secrets are wiped where their use ends: hops after dialling,
 * the target's password with the chain, the redaction list with the operation.
 */
#include "internal/mcp/service.h"
#include "internal/sftp/service.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <tuple>

#include "internal/core/id.h"
#include "internal/core/secret.h"
#include "internal/core/quickconnect.h"
#include "internal/storage/text.h"
#include "internal/vault/masking.h"
#include "internal/vault/startup.h"

namespace mcp {

namespace {

// A function-local static is built on first use, so the error does not depend on the
// initialisation order of other globals.
const core::Error& errNoMCPAccess() {
  static const core::Error e("该会话未开启 MCP 访问");
  return e;
}

}  // namespace

// ---- JSON forms --------------------------------------------------------------------

void SafeSession::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject()
      .Str("id", ID)
      .Str("name", Name)
      .Str("group_name", GroupName)
      .Str("host", Host)
      .I64("port", Port)
      .Str("username", Username)
      .Str("auth_type", AuthType);
  w.Key("jump_chain").StringList(JumpChain);
  w.Key("tags").StringList(Tags);
  w.Str("initial_dir", InitialDir).Boolean("allow_mcp", AllowMCP).I64("last_connected_at", LastConnectedAt);
  w.EndObject();
}

// Fields are copied one by one on purpose of exposure: a member added to Connection stays out of
// the output until it is named here. The secret, key and proxy ids are not copied.
SafeSession safeSession(const core::Connection& c) {
  SafeSession s;
  s.ID = c.ID;
  s.Name = c.Name;
  s.GroupName = c.GroupName;
  s.Host = c.Host;
  s.Port = c.Port;
  s.Username = c.Username;
  s.AuthType = c.AuthType;
  s.JumpChain = c.JumpChain;
  s.Tags = c.Tags;
  s.InitialDir = c.InitialDir;
  s.AllowMCP = c.AllowMCP;
  s.LastConnectedAt = c.LastConnectedAt;
  return s;
}

void ExecResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject()
      .Str("stdout", Stdout)
      .Str("stderr", Stderr)
      .I64("exit_code", ExitCode)
      .Boolean("truncated", Truncated);
  // The key is present only when there is something to say, so an ordinary result has no "notice"
  // member.
  if (!Notice.empty()) w.Str("notice", Notice);
  w.EndObject();
}

void ReadFileResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject()
      .Str("remote_path", RemotePath)
      .Str("content", Content)
      .I64("bytes", Bytes)
      .I64("lines", Lines)
      .Boolean("truncated", Truncated);
  w.EndObject();
}

void TransferFileResult::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject().Str("local_path", LocalPath).Str("remote_path", RemotePath).I64("bytes", Bytes);
  w.EndObject();
}

void AuditRow::WriteJSON(core::JsonWriter& w) const {
  // A row is a map: keys in ascending order.
  w.BeginObject().Str("action", Action).Key("env_keys").StringList(EnvKeys);
  w.Str("error", Error)
      .I64("exit_code", ExitCode)
      .Str("hash", Hash)
      .Str("host", Host)
      .Str("prev_hash", PrevHash)
      .Key("seq")
      .Uint(Seq);
  w.Str("session_id", SessionID)
      .Str("source", Source)
      .I64("stdin_bytes", StdinBytes)
      .Str("summary", Summary)
      .Str("timestamp", Timestamp);
  w.EndObject();
}

// ---- operation ---------------------------------------------------------------------

operation::operation(std::string_view source, std::string_view action, std::string_view summary) {
  event.Source = source.empty() ? "cli" : std::string(source);
  event.Action = action;
  event.Summary = summary;
}

operation::~operation() {
  for (auto& s : secrets) core::Wipe(s);
}

// Empty strings must stay out: find would match one at every position, and the loop in redactOwned
// would never move forward. Adding a secret also voids the sort order.
void operation::addSecret(std::string s) {
  if (s.empty()) return;
  secrets.push_back(std::move(s));
  sorted_ = false;
}

std::string operation::redact(std::string_view text) { return redactOwned(std::string(text)); }

// With the secrets "ab" and "abc", the text "xabcab" becomes "x[REDACTED][REDACTED]": both match
// at 1 and the longer wins, the search resumes at 4, and there only "ab" matches.
std::string operation::redactOwned(std::string text) {
  if (text.empty() || secrets.empty()) return text;
  if (!sorted_) {
    // Longest first, because earliest() keeps the lower index when two secrets match at the same
    // offset.
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    sorted_ = true;
  }
  // Where each secret next occurs at or after the text already passed
  // (npos: nowhere after it). Each is searched for on its own, at the
  // speed of the library's search (output runs to megabytes); the one at
  // the smallest offset goes first, and at one offset the longest.
  constexpr std::size_t none = std::string::npos;
  std::vector<std::size_t> next(secrets.size());
  for (std::size_t k = 0; k < secrets.size(); ++k) next[k] = text.find(secrets[k]);
  auto earliest = [&](std::size_t from) {
    std::pair<std::size_t, const std::string*> first{none, nullptr};
    for (std::size_t k = 0; k < secrets.size(); ++k) {
      // Only offsets that have been passed are searched again. A secret that is nowhere ahead
      // stays at npos, which is never below from, so it costs no further search.
      if (next[k] < from) next[k] = text.find(secrets[k], from);
      if (next[k] < first.first) first = {next[k], &secrets[k]};
    }
    return first;
  };
  auto [at, secret] = earliest(0);
  if (secret == nullptr) return text;
  // Text without secrets goes across in runs.
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (secret != nullptr) {
    out.append(text, from, at - from);
    out.append(vault::kRedacted);
    from = at + secret->size();
    std::tie(at, secret) = earliest(from);
  }
  out.append(text, from);
  // The source text still holds the secrets and is wiped before its memory is released.
  core::Wipe(text);
  return out;
}

// ---- helpers -----------------------------------------------------------------------

std::string cutUTF8(std::string_view text, std::size_t n) {
  // For "a中" (61 E4 B8 AD) and n = 3 the cut leaves 61 E4 B8. The tail E4 B8 is not valid, so B8
  // is dropped, then E4, and "a" remains. Only the last character is checked; invalid bytes
  // further forward stay.
  std::string_view kept = text.substr(0, std::min(n, text.size()));
  while (!kept.empty()) {
    // The last character starts at the last byte that is not a continuation
    // byte, looking back at most four bytes.
    std::size_t end = kept.size();
    std::size_t lim = end >= 4 ? end - 4 : 0;
    std::size_t start = end - 1;
    while (start > lim && (static_cast<unsigned char>(kept[start]) & 0xC0) == 0x80) --start;
    if (core::IsValidUTF8(kept.substr(start))) break;
    kept.remove_suffix(1);
  }
  return std::string(kept);
}

core::Error contextError(const core::Context& ctx, const core::Error& err) {
  if (ctx.Done()) return ctx.Err();
  return err;
}

// bounded(0, 30, 300) gives 30, 45 stays 45 and 900 becomes 300. def is returned as it is, without
// being held to max.
std::int64_t bounded(std::int64_t value, std::int64_t def, std::int64_t max) {
  if (value <= 0) return def;
  return std::min(value, max);
}

std::string shellQuote(std::string_view word) { return sftp::ShellQuotePOSIX(word); }

// ---- opening -----------------------------------------------------------------------

core::Result<ssh::HostKeyDecision> refuseHostKey(const core::Context&, const ssh::HostKeyPrompt& p) {
  // Both branches fail, so no decision to accept a key ever comes from here. A changed key gets
  // its own text with the old and new fingerprints.
  if (p.Mismatch) {
    return core::Fail("主机 " + p.HostPort + " 的 SSH 指纹已变更（旧 " + p.OldFingerprint + "，新 " + p.Fingerprint +
                      "），请先在 GUI 连接一次，核验并保存正确的指纹");
  }
  return core::Fail("主机 " + p.HostPort + " 的 SSH 指纹尚未受信（" + p.Fingerprint +
                    "），请先在 GUI 连接一次，核验并保存指纹");
}

core::Result<std::unique_ptr<Service>> OpenService(const core::Context& ctx, const std::string& dataDir,
                                                   ServiceOptions opts) {
  if (dataDir.empty()) return core::Fail("请指定 Velmora 数据目录");
  auto store = storage::Store::Open(ctx, (std::filesystem::path(dataDir) / "velmora.db").string());
  if (!store) return core::Fail(store.error());
  // The constructor is private and open to this friend function only, so std::make_unique cannot
  // be used.
  std::unique_ptr<Service> s(new Service());
  s->store_ = std::move(*store);
  s->vault_ = vault::New();
  s->dataDir_ = dataDir;
  s->audit_ = std::move(opts.Sink);
  s->auditReader_ = std::move(opts.Reader);
  auto st = s->unlockVault(ctx, opts.VaultPassword);
  // Wiped before the result is looked at, so that success and failure both clear it.
  core::Wipe(opts.VaultPassword);
  if (!st) {
    (void)s->Close();
    return core::Fail(st.error());
  }
  // The verifier is given the raw store pointer. Service declares store_ before verifier_, so the
  // store is destroyed later.
  s->verifier_ = ssh::NewHostKeyVerifier(s->store_.get(), refuseHostKey);
  return s;
}

// The cases are tried in order: a first start needs no password, an unknown mode is refused, and
// device mode reports how the unlock inside StartFromStore went. What is left is the master
// password, taken from the options first and from the environment only if that is empty.
core::Status Service::unlockVault(const core::Context& ctx, const std::string& password) {
  auto st = vault::StartFromStore(ctx, *store_, *vault_, dataDir_);
  if (!st) return core::Fail(st.error());
  if (st->first_start) return core::Ok();
  if (st->unknown_mode) return core::Fail("凭据保险箱的保护模式无效");
  if (st->meta.Mode == vault::ModeDevice) {
    if (st->unlock_error) return core::Fail(*st->unlock_error);
    return core::Ok();
  }
  // A copy, because the parameter is const and the working value must be wiped after use.
  std::string pw = password;
  if (pw.empty()) {
    const char* env = std::getenv("VELMORA_VAULT_PASSWORD");
    if (env != nullptr) pw = env;
  }
  if (pw.empty()) return core::Fail("凭据保险箱已设置主密码，请通过 VELMORA_VAULT_PASSWORD 提供解锁口令");
  auto r = vault_->UnlockWithPassword(pw, st->meta);
  core::Wipe(pw);
  return r;
}

Service::~Service() { (void)Close(); }

// Members are not reset, so an explicit Close followed by the destructor locks the vault and
// closes the store twice; both calls have to accept that.
core::Status Service::Close() {
  if (vault_) vault_->Lock();
  if (!store_) return core::Ok();
  auto st = store_->Close();
  return st;
}

// ---- sessions ----------------------------------------------------------------------

core::Result<std::vector<SafeSession>> Service::ListSessions(const core::Context& ctx, bool mcpOnly) {
  auto conns = store_->ListConnections(ctx);
  if (!conns) return core::Fail(conns.error());
  std::vector<SafeSession> out;
  for (const auto& c : *conns) {
    // Sessions without MCP access are left out silently here, whereas ResolveSession reports them
    // as an error.
    if (mcpOnly && !c.AllowMCP) continue;
    out.push_back(safeSession(c));
  }
  return out;
}

core::Result<core::Connection> Service::ResolveSession(const core::Context& ctx, std::string_view ref, bool mcpOnly) {
  auto conns = store_->ListConnections(ctx);
  if (!conns) return core::Fail(conns.error());
  // Matching runs over all sessions and the access flag is checked afterwards. A name shared by an
  // open and a closed session is therefore ambiguous, not resolved to the open one.
  auto c = matchSession(*conns, ref);
  if (!c) return c;
  if (mcpOnly && !c->AllowMCP) return core::Fail(errNoMCPAccess());
  return c;
}

core::Result<SafeSession> Service::GetSession(const core::Context& ctx, std::string_view ref, bool mcpOnly) {
  auto c = ResolveSession(ctx, ref, mcpOnly);
  if (!c) return core::Fail(c.error());
  return safeSession(*c);
}

// The loop goes on after the first hit, since only a full pass can show that the match is unique.
core::Result<core::Connection> matchUnique(const std::vector<core::Connection>& conns,
                                           const std::function<bool(const core::Connection&)>& pred) {
  const core::Connection* found = nullptr;
  for (const auto& c : conns) {
    if (!pred(c)) continue;
    if (found != nullptr) return core::Fail("匹配到多个会话，请指定会话 ID");
    found = &c;
  }
  // Wrapping ErrNotFound matters: findJump falls back to its next lookup on that error only, while
  // an ambiguous match ends the search.
  if (found == nullptr) return core::Fail(core::Wrap(storage::ErrNotFound(), "找不到会话"));
  return *found;
}

// An exact id wins over names, so a session named like another's id cannot hide it. Trimming
// serves the blank check only; ref itself is compared as given, the id with case and the name
// without.
core::Result<core::Connection> matchSession(const std::vector<core::Connection>& conns, std::string_view ref) {
  if (storage::TrimSpace(ref).empty()) return core::Fail("请提供会话 ID 或名称");
  for (const auto& c : conns) {
    if (c.ID == ref) return c;
  }
  return matchUnique(conns, [ref](const core::Connection& c) { return storage::EqualFold(c.Name, ref); });
}

namespace {

// Walks the jump chains depth first and appends a session after its jumps, so the route is in
// dialling order with the target last. A target T with jumps A and B, where A itself goes through
// C, gives C, A, B, T.
struct routeWalker {
  const std::vector<core::Connection>& conns;
  bool mcpOnly;
  std::multiset<std::string> path;
  Route route;

  core::Status visit(int depth, const core::Connection& conn) {
    if (mcpOnly && !conn.AllowMCP) {
      return core::Fail(depth == 0 ? errNoMCPAccess() : core::Error("跳板会话未开启 MCP 访问"));
    }
    // path holds only the sessions being visited right now, so a jump shared by two branches is
    // allowed and merely appears twice. Quick-connect hops may have no id and skip the test.
    if (!conn.ID.empty() && path.contains(conn.ID)) return core::Fail("检测到循环 ProxyJump 跳板配置");
    // depth counts the sessions still waiting for their jumps, route.size() those already placed.
    // With a limit of 8, the seventh plain jump enters at 1 + 6 = 7 and passes; an eighth would be
    // 1 + 7 = 8 and fails. Checking on entry also bounds the recursion.
    if (static_cast<std::size_t>(depth) + route.size() >= ssh::kMaxHops) {
      return core::Fail("SSH 连接链最多支持 8 个节点");
    }
    auto it = path.insert(conn.ID);
    // Takes this visit's entry out of path on every return, early errors included. Erasing by
    // iterator removes just one entry, even if an equal id is present.
    struct leave {
      std::multiset<std::string>& p;
      std::multiset<std::string>::iterator it;
      ~leave() { p.erase(it); }
    } guard{path, it};
    if (conn.JumpChain) {
      for (const auto& raw : *conn.JumpChain) {
        std::string entry(storage::TrimSpace(raw));
        if (entry.empty()) continue;
        auto jump = findJump(entry);
        if (!jump) return core::Fail(jump.error());
        if (auto st = visit(depth + 1, *jump); !st) return st;
      }
    }
    route.push_back(conn);
    return core::Ok();
  }

  // An entry is tried as a saved id or name, then as a saved host, then as a typed address. Each
  // step is reached only when the one before found nothing.
  core::Result<core::Connection> findJump(const std::string& entry) {
    auto m = matchSession(conns, entry);
    if (!m && core::Is(m.error(), storage::ErrNotFound())) {
      m = matchUnique(conns, [&](const core::Connection& c) { return storage::EqualFold(c.Host, entry); });
    }
    if (!m && core::Is(m.error(), storage::ErrNotFound())) {
      // MCP requests stop before the typed address: it has no saved session and so no access flag
      // to check.
      if (mcpOnly) return core::Fail("MCP 跳板须引用已保存且开启 MCP 访问的会话");
      m = core::ParseQuickConnect(entry);
      // A typed address may not bring a jump chain of its own, so it adds exactly one node to the
      // route.
      if (m && (m->Host.starts_with("conn_") || (m->JumpChain && !m->JumpChain->empty()))) {
        m = core::Fail("跳板地址无效");
      }
    }
    if (!m) return core::Fail(core::Wrap(m.error(), "解析跳板配置失败"));
    return m;
  }
};

}  // namespace

core::Result<Route> resolveRoute(const std::vector<core::Connection>& conns, bool mcpOnly,
                                 const core::Connection& target) {
  routeWalker w{conns, mcpOnly, {}, {}};
  if (auto st = w.visit(0, target); !st) return core::Fail(st.error());
  // route is a member of w, not a local variable, so without std::move it would be copied.
  return std::move(w.route);
}

core::Result<Route> Service::planRoute(const core::Context& ctx, operation& op, std::string_view ref, bool mcpOnly) {
  auto conns = store_->ListConnections(ctx);
  if (!conns) return core::Fail(conns.error());
  auto target = matchSession(*conns, ref);
  if (!target) return core::Fail(target.error());
  // Filled in before the route is resolved, so that a refused route still leaves the target's id
  // and host in the audit event.
  op.event.SessionID = target->ID;
  op.event.Host = target->Host;
  return resolveRoute(*conns, mcpOnly, *target);
}

// ---- secrets and dialling ------------------------------------------------------------

namespace {

// An empty id means nothing is stored and yields empty bytes, not an error. Each value read is
// registered with the operation before it is returned, so redaction knows it before it is used.
core::Result<core::SecretBytes> unseal(const core::Context& ctx, storage::Store& store, vault::EnvelopeVault& v,
                                       operation& op, std::string_view id, core::SecretKind kind) {
  if (id.empty()) return core::SecretBytes();
  auto r = store.GetSecret(ctx, &v, id, kind);
  if (!r) return core::Fail(core::Wrap(r.error(), "读取已保存的 SSH 凭据失败"));
  if (!r->empty()) {
    std::string whole(r->view());
    if (kind == core::SecretKind::PrivateKey) {
      std::string trimmed = whole;
      while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.pop_back();
      // A key may turn up in output without its final line breaks, which the full text would not
      // match. "KEY\n" is therefore registered as both "KEY" and "KEY\n".
      if (!trimmed.empty() && trimmed != whole) op.addSecret(std::move(trimmed));
      core::Wipe(trimmed);
    }
    op.addSecret(std::move(whole));
  }
  return r;
}

// Resets the source so that only the returned string still holds the secret; the caller has to
// wipe that one.
std::string takeText(core::SecretBytes& b) {
  std::string s(b.view());
  b.Reset();
  return s;
}

// The strings are wiped first because assigning an empty hop would not be sure to overwrite their
// old contents.
void wipeHop(ssh::ResolvedHop& h) {
  h.PrivateKey.Reset();
  h.Passphrase.Reset();
  core::Wipe(h.Password);
  core::Wipe(h.TOTPSeed);
  core::Wipe(h.ProxyPass);
  h = ssh::ResolvedHop{};
}

}  // namespace

core::Status Service::loadHops(const core::Context& ctx, operation& op, const Route& route, bool allowSaved,
                               std::vector<ssh::ResolvedHop>& hops) {
  // Sized once, so hops[i] belongs to route[i] and no reallocation moves half-filled secrets
  // around. On an error the hops stay partly filled, and the caller must wipe them.
  hops.resize(route.size());
  std::vector<core::SSHKeyRecord> keys;
  std::vector<core::ProxyConfig> proxies;
  bool needKeys = allowSaved && std::any_of(route.begin(), route.end(), [](auto& c) { return !c.KeyID.empty(); });
  // Proxies are needed even without saved credentials, since the proxy itself is part of the
  // connection; keys are not.
  bool needProxies = std::any_of(route.begin(), route.end(), [](auto& c) { return !c.ProxyID.empty(); });
  if (needKeys) {
    auto k = store_->ListSSHKeys(ctx);
    if (!k) return core::Fail(k.error());
    keys = std::move(*k);
  }
  if (needProxies) {
    auto p = store_->ListProxies(ctx);
    if (!p) return core::Fail(p.error());
    proxies = std::move(*p);
  }
  for (std::size_t i = 0; i < route.size(); ++i) {
    const auto& node = route[i];
    auto& hop = hops[i];
    hop.Conn = node;
    if (!node.ProxyID.empty()) {
      auto it = std::find_if(proxies.begin(), proxies.end(), [&](auto& p) { return p.ID == node.ProxyID; });
      if (it == proxies.end()) return core::Fail("连接使用的出站代理已移除，请重新选择");
      hop.Proxy = *it;
      if (allowSaved) {
        auto pw = unseal(ctx, *store_, *vault_, op, it->PasswordSecretID, core::SecretKind::ProxyPassword);
        if (!pw) return core::Fail(pw.error());
        hop.ProxyPass = takeText(*pw);
      } else if (i == 0 && !it->PasswordSecretID.empty()) {
        // Tested for the first node only; a later node keeps its proxy, with ProxyPass left empty.
        return core::Fail("出站代理需要已保存凭据，请调整 MCP 授权或更换代理");
      }
    }
    if (allowSaved) {
      auto pw = unseal(ctx, *store_, *vault_, op, node.CredentialSecretID, core::SecretKind::Password);
      if (!pw) return core::Fail(pw.error());
      hop.Password = takeText(*pw);
      auto totp = unseal(ctx, *store_, *vault_, op, node.TOTPSecretID, core::SecretKind::TOTPSeed);
      if (!totp) return core::Fail(totp.error());
      hop.TOTPSeed = takeText(*totp);
      if (!node.KeyID.empty()) {
        auto it = std::find_if(keys.begin(), keys.end(), [&](auto& k) { return k.ID == node.KeyID; });
        if (it == keys.end()) return core::Fail("连接使用的 SSH 密钥已移除，请重新选择");
        auto key = unseal(ctx, *store_, *vault_, op, it->PrivateKeySecretID, core::SecretKind::PrivateKey);
        if (!key) return core::Fail(key.error());
        hop.PrivateKey = std::move(*key);
        auto pass = unseal(ctx, *store_, *vault_, op, it->PassphraseSecretID, core::SecretKind::KeyPassphrase);
        if (!pass) return core::Fail(pass.error());
        hop.Passphrase = std::move(*pass);
      }
    } else if (node.AuthType != core::AuthAgent) {
      // Without saved credentials there is no password or key to offer, so each node has to use
      // the agent.
      return core::Fail("当前操作禁止使用已保存凭据，请选择 SSH Agent 会话");
    }
  }
  return core::Ok();
}

DialledChain::~DialledChain() {
  Close();
  core::Wipe(targetPassword_);
}

void chainCloser::setBeforeClose(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  before_ = std::move(fn);
}

// The step is swapped out under the lock, so it runs once even if the owner and the context's hook
// both get here. It runs after the lock is released, so it may call setBeforeClose itself without
// a deadlock.
void chainCloser::close() {
  std::function<void()> before;
  {
    std::lock_guard lock(mu_);
    before.swap(before_);
  }
  if (before) before();
  (void)chain_->CloseAll();
}

void DialledChain::Close() {
  if (closed_) return;
  closed_ = true;
  // Unregistering waits for a hook that is running; CloseAll is idempotent,
  // so the chain ends exactly once either way.
  hook_ = core::DoneRegistration();
  if (closer_) closer_->close();
}

core::Result<std::unique_ptr<DialledChain>> Service::dial(const core::Context& ctx, operation& op, const Route& route,
                                                          bool allowSaved) {
  std::vector<ssh::ResolvedHop> hops;
  // Declared after hops and so destroyed before it: the secrets are wiped on every way out, failed
  // loading and failed dialling included.
  struct wipeAll {
    std::vector<ssh::ResolvedHop>& h;
    ~wipeAll() {
      for (auto& x : h) wipeHop(x);
    }
  } wiper{hops};
  if (auto st = loadHops(ctx, op, route, allowSaved, hops); !st) return core::Fail(st.error());
  auto r = ssh::DialChain(ctx, hops, verifier_.get(), ssh::QuestionFunc{});
  if (!r) return core::Fail(r.error());
  // Shared, because the context's hook and the returned chain both need the closer and either may
  // be the last to use it.
  auto closer = std::make_shared<chainCloser>(std::make_shared<ssh::DialResult>(std::move(*r)));
  auto hook = ctx.OnDone([closer] { closer->close(); });
  // The target is the last hop. Its password is copied out before wiper clears the hops, and
  // DialledChain wipes the copy.
  std::string pw = hops.empty() ? std::string() : hops.back().Password;
  return std::make_unique<DialledChain>(closer, std::move(hook), std::move(pw));
}

}  // namespace mcp
