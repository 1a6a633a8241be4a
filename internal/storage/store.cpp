/*
 * Opens the database file and brings its schema up to date, and supplies the helpers this needs
 * for time stamps, script splitting, file copying and directory creation. Store::Open runs the
 * steps in a fixed order: make the directories, open the connection, probe the file with a read,
 * migrate, then try to add the list index. The migration takes numbered scripts one by one, each
 * in its own write transaction together with the row that records its version. A file that already
 * has a version is copied aside before its first step. Starter snippets are added only by the
 * process whose transaction applied version 1.
 */
#include "internal/storage/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "internal/core/fdcopy.h"
#include "internal/core/id.h"

namespace storage {

// One function-local static, built on the first call and shared by all callers, gives identity
// comparison a single object to compare with. The three accessors below work the same way.
const core::Error& ErrNotFound() {
  static const core::Error e("storage: 记录不存在");
  return e;
}
const core::Error& ErrKeyInUse() {
  static const core::Error e("密钥仍被主机引用");
  return e;
}
const core::Error& ErrChangedDuringSync() {
  static const core::Error e("storage: 同步期间本地记录已更改，请重试");
  return e;
}
const core::Error& ErrUnresolvedConflicts() {
  static const core::Error e("storage: 请先处理待解决的同步冲突");
  return e;
}

std::int64_t NowMillis() {
  using namespace std::chrono;
  // This is wall-clock time, so a clock adjustment can make a later stamp smaller than an earlier
  // one.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The core:: qualifier matters: an unqualified call would resolve to this function and recurse.
std::string NewID(std::string_view prefix) { return core::NewID(prefix); }

// The result is a view into the caller's buffer and must not outlive it. Input made up only of
// these four characters gives an empty view.
std::string_view trimASCII(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The split knows nothing of SQL syntax, so a script must not hold a ";" inside a literal, a
// comment or a trigger body. For "A; B;;" the pieces are "A" and " B", trimmed to "B", then an
// empty one that is dropped.
std::vector<std::string> splitSQLStatements(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ';') continue;
    auto piece = trimASCII(text.substr(start, i - start));
    // emplace_back copies the view into a string of its own, so the results do not depend on the
    // lifetime of the text.
    if (!piece.empty()) out.emplace_back(piece);
    start = i + 1;
  }
  // The last statement needs no ";" after it. When the text ends in one, start equals text.size(),
  // for which substr gives an empty view instead of throwing.
  auto rest = trimASCII(text.substr(start));
  if (!rest.empty()) out.emplace_back(rest);
  return out;
}

// The destination is truncated before the first byte is read, so src and dst must be different
// files, and a failed copy can leave dst empty or incomplete.
core::Status copyFile(const std::string& src, const std::string& dst) {
  auto sysErr = [](const std::string& what) { return core::Fail(what + ": " + std::strerror(errno)); };
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysErr("open " + src);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // The message is built before close, which may overwrite the errno it reports.
    auto err = sysErr("create " + dst);
    ::close(in);
    return err;
  }
  // The status starts as success, and each later step runs only while it still is, so the first
  // failure is the one returned and both descriptors are closed on every path from here.
  core::Status result;
  // The mode passed to open applies only to a newly created file; this also narrows the
  // permissions of one that was already there.
  if (::fchmod(out, 0600) != 0) result = sysErr("chmod " + dst);
  if (result) {
    if (auto e = core::CopyFdToEnd(in, out)) {
      // The copy helper hands back its error number in e->err; it is put into errno because sysErr
      // reads its text from there.
      errno = e->err;
      result = sysErr(e->reading ? "read " + src : "write " + dst);
    }
  }
  if (result && ::fsync(out) != 0) result = sysErr("sync " + dst);
  ::close(out);
  ::close(in);
  return result;
}

namespace {

// Creates `dir` and every missing ancestor with mode 0700.
core::Status makeDirs(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, which means the current directory, so there is
  // nothing to create.
  if (dir.empty()) return core::Ok();
  // The path grows by one component per round: for /a/b it is "/", then "/a", then "/a/b".
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    // EEXIST is the normal answer for ancestors already present, and those keep their own mode.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return core::Fail("storage: 无法创建数据目录 " + cur.string() + ": " + std::strerror(errno));
    }
  }
  // EEXIST is also what mkdir reports for an ordinary file, so the final path is checked here.
  // stat follows symbolic links, so a link to a directory is accepted.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return core::Fail("storage: 数据目录不是文件夹: " + dir.string());
  }
  return core::Ok();
}

// Scripts are run piece by piece after splitSQLStatements. A file that has recorded a version does
// not run its script again, so a later schema change needs a new version. In tables with
// deleted_at, 0 marks a live row, and CHECK (id = 1) holds vault_meta to a single row.
const char* const kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS connections (
  id TEXT PRIMARY KEY,
  group_name TEXT NOT NULL DEFAULT '默认分组',
  name TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 22,
  username TEXT NOT NULL DEFAULT 'root',
  auth_type TEXT NOT NULL DEFAULT 'key',
  credential_secret_id TEXT NOT NULL DEFAULT '',
  key_id TEXT NOT NULL DEFAULT '',
  totp_secret_id TEXT NOT NULL DEFAULT '',
  totp_prompt_hint TEXT NOT NULL DEFAULT '',
  jump_chain_json TEXT NOT NULL DEFAULT '[]',
  proxy_id TEXT NOT NULL DEFAULT '',
  initial_dir TEXT NOT NULL DEFAULT '',
  keep_alive_sec INTEGER NOT NULL DEFAULT 15,
  allow_legacy_crypto INTEGER NOT NULL DEFAULT 0,
  monitor_enabled INTEGER NOT NULL DEFAULT 1,
  allow_mcp INTEGER NOT NULL DEFAULT 0,
  last_connected_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS ssh_keys (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  algorithm TEXT NOT NULL,
  bits INTEGER NOT NULL,
  fingerprint_sha256 TEXT NOT NULL,
  public_key TEXT NOT NULL,
  private_key_secret_id TEXT NOT NULL,
  passphrase_secret_id TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS secrets (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  cipher_version INTEGER NOT NULL DEFAULT 1,
  nonce BLOB NOT NULL,
  ciphertext BLOB NOT NULL,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS known_hosts (
  host_port TEXT PRIMARY KEY,
  key_type TEXT NOT NULL,
  fingerprint_sha256 TEXT NOT NULL,
  public_key_base64 TEXT NOT NULL,
  first_seen_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS port_forwards (
  id TEXT PRIMARY KEY,
  connection_id TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  bind_addr TEXT NOT NULL DEFAULT '127.0.0.1',
  bind_port INTEGER NOT NULL,
  target_host TEXT NOT NULL DEFAULT '',
  target_port INTEGER NOT NULL DEFAULT 0,
  auto_start INTEGER NOT NULL DEFAULT 0,
  standalone INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS proxies (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  protocol TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  username TEXT NOT NULL DEFAULT '',
  password_secret_id TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS snippets (
  id TEXT PRIMARY KEY,
  category TEXT NOT NULL DEFAULT '常用排障',
  title TEXT NOT NULL,
  template TEXT NOT NULL,
  require_confirm INTEGER NOT NULL DEFAULT 0,
  auto_enter INTEGER NOT NULL DEFAULT 1,
  sort_order INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  deleted_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS vault_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  mode TEXT NOT NULL,
  wrapped_dek BLOB NOT NULL,
  dek_nonce BLOB NOT NULL,
  argon2_salt BLOB,
  argon2_time INTEGER NOT NULL DEFAULT 3,
  argon2_memory INTEGER NOT NULL DEFAULT 65536,
  argon2_threads INTEGER NOT NULL DEFAULT 4,
  lock_timeout_sec INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS preferences (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
)
)sql";

// SQLite's ADD COLUMN has no IF NOT EXISTS form, so running this script twice would fail; the
// version check in migrate prevents that. The NOT NULL columns carry defaults because existing
// rows need a value.
const char* const kSchemaV2 = R"sql(
CREATE TABLE IF NOT EXISTS folders (
  id TEXT PRIMARY KEY,
  parent_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
ALTER TABLE connections ADD COLUMN folder_id TEXT NOT NULL DEFAULT '';
ALTER TABLE connections ADD COLUMN tags_json TEXT NOT NULL DEFAULT '[]';
ALTER TABLE connections ADD COLUMN favorite INTEGER NOT NULL DEFAULT 0;
ALTER TABLE connections ADD COLUMN sort_order INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS workspace_snapshots (
  id TEXT PRIMARY KEY,
  payload_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL
)
)sql";

// With foreign keys enforced, SQLite accepts an added REFERENCES column only if its default is
// NULL, so group_id has neither NOT NULL nor a default. Deleting a group sets group_id to NULL in
// its keys and keeps the keys.
const char* const kSchemaV3 = R"sql(
CREATE TABLE ssh_key_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL
);
ALTER TABLE ssh_keys ADD COLUMN group_id TEXT REFERENCES ssh_key_groups(id) ON DELETE SET NULL;
CREATE INDEX ssh_keys_by_group ON ssh_keys (group_id)
)sql";

// sync_entity_meta is keyed by type and id together, so the same id may appear under two entity
// types.
const char* const kSchemaV4 = R"sql(
CREATE TABLE sync_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  backend TEXT NOT NULL DEFAULT 'off',
  server_rev INTEGER NOT NULL DEFAULT 0,
  device_id TEXT NOT NULL DEFAULT '',
  last_sync_at INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE sync_entity_meta (
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  base_rev INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL DEFAULT '',
  dirty INTEGER NOT NULL DEFAULT 1,
  updated_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (entity_type, entity_id)
);
CREATE TABLE sync_conflicts (
  id TEXT PRIMARY KEY,
  entity_type TEXT NOT NULL,
  entity_id TEXT NOT NULL,
  local_json TEXT NOT NULL,
  remote_json TEXT NOT NULL,
  remote_rev INTEGER NOT NULL,
  created_at INTEGER NOT NULL
)
)sql";

// The newest version counter of each remote entity that this device has
// applied or pushed, by the id the remote knows it by. The rows outlive a
// detach: the wire id changes with the data key, so a remote set up anew
// starts from no counters while the same remote keeps them.
const char* const kSchemaV5 = R"sql(
CREATE TABLE sync_seen_versions (
  entity_type TEXT NOT NULL,
  wire_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  content_hash TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (entity_type, wire_id)
)
)sql";

// One starter snippet; the pointers refer to string literals, which live as long as the program.
struct SeedSnippet {
  const char* id;
  // Stored as sort_order.
  std::int64_t order;
  // Stored as require_confirm.
  bool confirm;
  const char* category;
  const char* title;
  // Stored as written, with its {{name=default}} marks left in place.
  const char* tmpl;
};

// The ids are fixed so that the insert's ON CONFLICT(id) clause can recognise a row already
// present. Edits here reach only databases that are seeded afterwards.
const SeedSnippet kSeeds[] = {
    {"snip_nginx_429", 1, false, "Nginx 排障", "追踪网关高频 429 / 5xx 请求",
     "tail -n {{lines=200}} /var/log/nginx/{{service=api}}.log | grep -E ' 429 | 50[0-4] '"},
    {"snip_reload_svc", 2, true, "发布变更", "校验配置并平滑热重载服务",
     "nginx -t && systemctl reload {{service=nginx}} && systemctl status {{service=nginx}} --no-pager"},
    {"snip_tcp_stat", 3, false, "网络诊断", "统计指定端口 TCP 状态分布",
     "ss -tan '( sport = :{{port=8443}} )' | awk 'NR>1 {++s[$1]} END {for(k in s) print k, s[k]}'"},
    {"snip_disk_top", 4, false, "磁盘清理", "扫描当前目录体积 Top 10", "du -xhd1 . | sort -hr | head -n 10"},
};

// MAX over an empty table gives one NULL row, which COALESCE turns into 0, the version of a file
// with no step applied.
constexpr std::string_view kVersionQuery = "SELECT COALESCE(MAX(version), 0) FROM schema_migrations";

// Reads a single-number result such as a count or a version; no row or no column reads as 0.
std::int64_t firstInt(const std::vector<Row>& rows) {
  if (rows.empty() || rows[0].empty()) return 0;
  return AsInt64(rows[0][0]);
}

}  // namespace

// Each failure after the connection is open closes it before returning, so the caller gets either
// a fully migrated Store or an error.
core::Result<std::unique_ptr<Store>> Store::Open(const core::Context& ctx, const std::string& path) {
  if (path.empty()) return core::Fail("storage: 数据库路径为空");
  std::filesystem::path p(path);
  if (auto st = makeDirs(p.parent_path()); !st) return core::Fail(st.error());
  auto db = DB::Open(path);
  if (!db) return core::Fail(db.error());
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<Store> s(new Store(std::move(*db), path));
  // A file that is not a database (or is damaged) is refused before anything
  // is written to it.
  if (auto probe = s->db_->Query(ctx, "SELECT count(*) FROM sqlite_master"); !probe) {
    (void)s->db_->Close();
    // A cancelled open returns the probe's error unwrapped, so it is not reported as an unreadable
    // database.
    if (ctx.Done()) return core::Fail(probe.error());
    return core::Fail(core::Wrap(probe.error(), "storage: 无法读取数据库 " + path));
  }
  if (auto st = s->migrate(ctx); !st) {
    (void)s->db_->Close();
    return core::Fail(st.error());
  }
  // Returns nothing to check: a missing index does not stop the Store from opening.
  s->ensureListIndexes(ctx);
  return s;
}

Store::~Store() {
  if (db_) (void)db_->Close();
}

// db_ stays set after closing, so the destructor calls DB::Close once more and ignores its result.
core::Status Store::Close() {
  if (!db_) return core::Ok();
  return db_->Close();
}

core::Result<std::int64_t> Store::SchemaVersion(const core::Context& ctx) {
  auto rows = db_->Query(ctx, kVersionQuery);
  if (!rows) return core::Fail(rows.error());
  if (rows->empty() || rows->front().empty()) return 0;
  const Value& v = rows->front().front();
  // Text, blob or null reads as version 0 here, whereas AsInt64 alone would not tell these apart
  // from a stored 0.
  if (!std::holds_alternative<std::int64_t>(v) && !std::holds_alternative<double>(v)) return 0;
  return AsInt64(v);
}

core::Status Store::migrate(const core::Context& ctx) {
  if (auto st = db_->Exec(ctx,
                          "CREATE TABLE IF NOT EXISTS schema_migrations "
                          "(version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)");
      !st) {
    return st;
  }
  auto version = SchemaVersion(ctx);
  if (!version) return core::Fail(version.error());
  std::int64_t current = *version;
  // A file at a higher version than this program knows also returns here and is left unchanged.
  if (current >= kSchemaVersion) return core::Ok();

  // Version 0 means no step has been recorded, so there is no earlier schema to keep a copy of.
  if (current > 0) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && st.st_size > 0) {
      // For a file x.db at version 3 this gives x.db.bak.v3. A later attempt from the same version
      // overwrites that copy.
      std::string backup = path_ + ".bak.v" + std::to_string(current);
      // A file left in write-ahead-log mode keeps recent commits beside the
      // main file: move them into it first.
      auto mode = db_->Query(ctx, "PRAGMA journal_mode");
      if (mode && !mode->empty() && !mode->front().empty() && AsString(mode->front().front()) == "wal") {
        if (auto cp = db_->Query(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"); !cp) {
          return core::Fail(core::Wrap(cp.error(), "保存数据库升级前备份失败"));
        }
      }
      // The copy is taken under a read transaction so that no other process
      // commits while the bytes are read; with the rollback journal the main
      // file then holds every committed row. Another process may have
      // migrated the file since the version was read: the copy is of the
      // older version only while the file still is at that version.
      auto copied = db_->WithReadLock(ctx, [&](DB::Tx& tx) -> core::Status {
        auto rows = tx.Query(Statement{std::string(kVersionQuery), {}});
        if (!rows) return core::Fail(rows.error());
        if (firstInt(*rows) != current) return core::Ok();
        return copyFile(path_, backup);
      });
      // Without its backup the upgrade stops here, before any schema script has run.
      if (!copied) return core::Fail(core::Wrap(copied.error(), "保存数据库升级前备份失败"));
    }
  }

  // Taken once, so all steps applied in this run carry the same stamp.
  const std::int64_t appliedAt = NowMillis();
  // Version v uses scripts[v - 1], so the list must stay in version order and hold kSchemaVersion
  // entries. From version 3, the loop runs scripts[3] and scripts[4] for versions 4 and 5.
  const char* const scripts[] = {kSchemaV1, kSchemaV2, kSchemaV3, kSchemaV4, kSchemaV5};
  for (std::int64_t v = current + 1; v <= kSchemaVersion; ++v) {
    std::vector<Statement> stmts;
    for (auto& piece : splitSQLStatements(scripts[v - 1])) stmts.push_back(Statement{std::move(piece), {}});
    // The version row goes last in the same transaction as the script, so a step's schema and its
    // record are committed together or not at all.
    stmts.push_back(Statement{
        "INSERT INTO schema_migrations (version, applied_at) VALUES (" + std::to_string(v) + ", ?)", {Int(appliedAt)}});
    // Another process opening the same file may have applied this version
    // since it was read: the version is read again under the write lock and
    // a step already applied is skipped.
    bool applied = false;
    auto st = db_->WriteTx(ctx, [&](DB::Tx& tx) -> core::Status {
      auto rows = tx.Query(Statement{std::string(kVersionQuery), {}});
      if (!rows) return core::Fail(rows.error());
      // The test is >= rather than == because the other process may already have gone several
      // versions further.
      if (firstInt(*rows) >= v) return core::Ok();
      for (const auto& stmt : stmts) {
        if (auto e = tx.Exec(stmt); !e) return e;
      }
      // The flag is set before the commit, but it is read only after st has proved successful.
      applied = true;
      return core::Ok();
    });
    if (!st) {
      // Cancellation is passed on as it is, without the label of a schema step.
      if (ctx.Done()) return st;
      return core::Fail(core::Wrap(st.error(), "apply schema v" + std::to_string(v)));
    }
    // Seeding waits until WriteTx has returned because it begins a transaction of its own, which
    // SQLite does not allow inside another. When another process applied version 1, the seeding is
    // left to it.
    if (v == 1 && applied) {
      if (auto e = seedDefaultSnippets(ctx); !e) return e;
    }
  }
  return core::Ok();
}

// The host list is read in its display order, the first page of it on the
// start-up path: an index in that order lets the page be read without sorting
// the whole table. It is only an aid to reading, so it is made when missing
// and a failure to make it (another process holding the write lock past the
// busy wait) leaves it for the next start.
void Store::ensureListIndexes(const core::Context& ctx) {
  auto rows = db_->Query(ctx, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'connections_in_list_order'");
  // A failed lookup is treated like an index that exists: nothing is attempted in this run.
  if (!rows || firstInt(*rows) > 0) return;
  (void)db_->Exec(ctx,
                  "CREATE INDEX IF NOT EXISTS connections_in_list_order ON connections "
                  "(deleted_at, favorite DESC, sort_order, last_connected_at DESC, updated_at DESC)");
}

core::Status Store::seedDefaultSnippets(const core::Context& ctx) {
  auto rows = db_->Query(ctx, "SELECT COUNT(*) FROM snippets WHERE deleted_at = 0");
  if (!rows) return core::Fail(rows.error());
  // One live snippet is enough to skip the whole set, so starter snippets are not mixed into a
  // user's own list.
  if (firstInt(*rows) > 0) return core::Ok();
  const std::int64_t now = NowMillis();
  std::vector<Statement> stmts;
  // Each insert leaves an existing row with the same id untouched, including one marked deleted.
  // Values travel as bound arguments, so quotes or a ";" in a template cannot break the SQL, and
  // auto_enter is 1 for all of them.
  for (const auto& s : kSeeds) {
    stmts.push_back(Statement{
        "INSERT INTO snippets (id, category, title, template, require_confirm, auto_enter, sort_order, "
        "updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?, 0) ON CONFLICT(id) DO NOTHING",
        {Text(s.id), Text(s.category), Text(s.title), Text(s.tmpl), Bool(s.confirm), Int(s.order), Int(now)}});
  }
  // All inserts share one transaction, so a failure leaves none of the set behind.
  return db_->ExecTx(ctx, stmts);
}

}  // namespace storage
