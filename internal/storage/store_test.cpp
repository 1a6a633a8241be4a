/*
 * Runs the store against real SQLite files in temporary directories and checks what ends up on
 * disk as well as what the calls return. Files are prepared, and results inspected, through a
 * separate RawDB connection, so the store's own readers are not the only evidence. The tests cover
 * creating a file and migrating an older one to schema version 5, the .bak.v1 copy kept beside a
 * migrated file, refusal of files that are not databases, and the value and text helpers. Others
 * put two stores, two processes or a foreign lock on one file, and use context deadlines to end
 * waits and long statements.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/storage/testutil_test.h"
#include "tests/support/child.h"

namespace storage::testing {
namespace {

namespace fs = std::filesystem;

// Masks off the file type and the setuid, setgid and sticky bits, so a regular file with st_mode
// 0100600 gives 0600. A failed stat gives -1, which no masked mode can equal, so a missing file
// fails the comparison instead of matching by chance.
int modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// A version-1 file as an older program left it, with one connection and one
// user snippet.
void writeV1File(const fs::path& p) {
  // The connection is local to this helper, so callers open the path afresh and do not share it.
  RawDB raw(p);
  // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper, not the
  // test that called it. Exec reports an error as text, so an empty string means the whole script
  // ran.
  ASSERT_EQ(raw.Exec(R"sql(
    CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL);
    CREATE TABLE connections (id TEXT PRIMARY KEY, group_name TEXT NOT NULL DEFAULT '默认分组',
      name TEXT NOT NULL, host TEXT NOT NULL, port INTEGER NOT NULL DEFAULT 22,
      username TEXT NOT NULL DEFAULT 'root', auth_type TEXT NOT NULL DEFAULT 'key',
      credential_secret_id TEXT NOT NULL DEFAULT '', key_id TEXT NOT NULL DEFAULT '',
      totp_secret_id TEXT NOT NULL DEFAULT '', totp_prompt_hint TEXT NOT NULL DEFAULT '',
      jump_chain_json TEXT NOT NULL DEFAULT '[]', proxy_id TEXT NOT NULL DEFAULT '',
      initial_dir TEXT NOT NULL DEFAULT '', keep_alive_sec INTEGER NOT NULL DEFAULT 15,
      allow_legacy_crypto INTEGER NOT NULL DEFAULT 0, monitor_enabled INTEGER NOT NULL DEFAULT 1,
      allow_mcp INTEGER NOT NULL DEFAULT 0, last_connected_at INTEGER NOT NULL DEFAULT 0,
      updated_at INTEGER NOT NULL, deleted_at INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE ssh_keys (id TEXT PRIMARY KEY, name TEXT NOT NULL, algorithm TEXT NOT NULL,
      bits INTEGER NOT NULL, fingerprint_sha256 TEXT NOT NULL, public_key TEXT NOT NULL,
      private_key_secret_id TEXT NOT NULL, passphrase_secret_id TEXT NOT NULL DEFAULT '',
      created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted_at INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE secrets (id TEXT PRIMARY KEY, kind TEXT NOT NULL, cipher_version INTEGER NOT NULL DEFAULT 1,
      nonce BLOB NOT NULL, ciphertext BLOB NOT NULL, updated_at INTEGER NOT NULL,
      deleted_at INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE known_hosts (host_port TEXT PRIMARY KEY, key_type TEXT NOT NULL,
      fingerprint_sha256 TEXT NOT NULL, public_key_base64 TEXT NOT NULL, first_seen_at INTEGER NOT NULL,
      updated_at INTEGER NOT NULL);
    CREATE TABLE port_forwards (id TEXT PRIMARY KEY, connection_id TEXT NOT NULL, name TEXT NOT NULL,
      kind TEXT NOT NULL, bind_addr TEXT NOT NULL DEFAULT '127.0.0.1', bind_port INTEGER NOT NULL,
      target_host TEXT NOT NULL DEFAULT '', target_port INTEGER NOT NULL DEFAULT 0,
      auto_start INTEGER NOT NULL DEFAULT 0, standalone INTEGER NOT NULL DEFAULT 0,
      updated_at INTEGER NOT NULL, deleted_at INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE proxies (id TEXT PRIMARY KEY, name TEXT NOT NULL, protocol TEXT NOT NULL, host TEXT NOT NULL,
      port INTEGER NOT NULL, username TEXT NOT NULL DEFAULT '', password_secret_id TEXT NOT NULL DEFAULT '',
      updated_at INTEGER NOT NULL, deleted_at INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE snippets (id TEXT PRIMARY KEY, category TEXT NOT NULL DEFAULT '常用排障', title TEXT NOT NULL,
      template TEXT NOT NULL, require_confirm INTEGER NOT NULL DEFAULT 0, auto_enter INTEGER NOT NULL DEFAULT 1,
      sort_order INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL, deleted_at INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE vault_meta (id INTEGER PRIMARY KEY CHECK (id = 1), mode TEXT NOT NULL, wrapped_dek BLOB NOT NULL,
      dek_nonce BLOB NOT NULL, argon2_salt BLOB, argon2_time INTEGER NOT NULL DEFAULT 3,
      argon2_memory INTEGER NOT NULL DEFAULT 65536, argon2_threads INTEGER NOT NULL DEFAULT 4,
      lock_timeout_sec INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE preferences (key TEXT PRIMARY KEY, value_json TEXT NOT NULL, updated_at INTEGER NOT NULL);
    INSERT INTO schema_migrations VALUES (1, 1000);
    INSERT INTO connections (id, name, host, updated_at) VALUES ('conn_old', 'old box', '10.0.0.9', 5);
    INSERT INTO snippets (id, title, template, updated_at) VALUES ('snip_mine', 'mine', 'uptime', 5);
  )sql"),
            "");
}

// Takes the file the fixture's store works on as a newly created one and checks permissions,
// recorded versions, seeding and connection settings together.
TEST_F(StoreTest, FreshFileHasEveryVersionSharedTimeAndSeededSnippets) {
  EXPECT_EQ(modeOf(dir_.path() / "data"), 0700);
  EXPECT_EQ(modeOf(path()), 0600);
  auto v = store().SchemaVersion(Bg());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 5);
  RawDB raw(path());
  EXPECT_EQ(raw.Column("SELECT version FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // One distinct applied_at over five rows means the versions were stamped with a single time for
  // the whole run, not one clock reading each.
  EXPECT_EQ(raw.One("SELECT COUNT(DISTINCT applied_at) FROM schema_migrations"), "1");
  EXPECT_FALSE(fs::exists(path() + ".bak.v0"));

  auto snippets = store().ListSnippets(Bg());
  ASSERT_TRUE(snippets);
  // Has to be fatal, because the loop below indexes four elements.
  ASSERT_EQ(snippets->size(), 4u);
  struct Want {
    const char *id, *category, *title, *tmpl;
    bool confirm;
  } want[] = {
      {"snip_nginx_429", "Nginx 排障", "追踪网关高频 429 / 5xx 请求",
       "tail -n {{lines=200}} /var/log/nginx/{{service=api}}.log | grep -E ' 429 | 50[0-4] '", false},
      {"snip_reload_svc", "发布变更", "校验配置并平滑热重载服务",
       "nginx -t && systemctl reload {{service=nginx}} && systemctl status {{service=nginx}} --no-pager", true},
      {"snip_tcp_stat", "网络诊断", "统计指定端口 TCP 状态分布",
       "ss -tan '( sport = :{{port=8443}} )' | awk 'NR>1 {++s[$1]} END {for(k in s) print k, s[k]}'", false},
      {"snip_disk_top", "磁盘清理", "扫描当前目录体积 Top 10", "du -xhd1 . | sort -hr | head -n 10", false},
  };
  // Compares by position, so the list order is part of the expectation. SortOrder counts from 1:
  // index 0, snip_nginx_429, has 1 and index 3, snip_disk_top, has 4.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& s = (*snippets)[i];
    EXPECT_EQ(s.ID, want[i].id);
    EXPECT_EQ(s.Category, want[i].category);
    EXPECT_EQ(s.Title, want[i].title);
    EXPECT_EQ(s.Template, want[i].tmpl);
    EXPECT_EQ(s.RequireConfirm, want[i].confirm);
    EXPECT_TRUE(s.AutoEnter);
    EXPECT_EQ(s.SortOrder, static_cast<std::int64_t>(i + 1));
  }
  // Foreign keys are enforced on the store's connection.
  auto fk = store().db().Query(Bg(), "PRAGMA foreign_keys");
  ASSERT_TRUE(fk);
  EXPECT_EQ(AsInt64((*fk)[0][0]), 1);
}

// SQLite accepts a zero-length file as an empty database, so there is nothing worth copying even
// though the path already exists.
TEST(StoreOpen, ZeroByteFileIsTreatedAsNewWithoutCopy) {
  testsupport::TempDir dir("velmora-storage");
  auto p = dir / "velmora.db";
  testsupport::WriteFile(p, "", 0600);
  auto s = Store::Open(Bg(), p.string());
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(*(*s)->SchemaVersion(Bg()), 5);
  // Looks for the .bak part in any name, so a copy numbered with an unexpected version is caught
  // as well.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".bak"), std::string::npos) << e.path();
  }
}

TEST(StoreOpen, VersionOneFileIsCopiedThenMigratedWithoutLosingRows) {
  testsupport::TempDir dir("velmora-storage");
  auto p = dir / "velmora.db";
  writeV1File(p);
  // A stale copy of the same name is overwritten.
  testsupport::WriteFile(dir / "velmora.db.bak.v1", "stale", 0644);

  auto s = Store::Open(Bg(), p.string());
  ASSERT_TRUE(s) << s.error().Message();
  auto bak = dir / "velmora.db.bak.v1";
  // The stale file was written with 0644, so this also shows that replacing its content tightens
  // the mode.
  EXPECT_EQ(modeOf(bak), 0600);
  {
    RawDB copy(bak);
    // The copy has to be taken before the first migration step; a later one would show a version
    // above 1.
    EXPECT_EQ(copy.One("SELECT MAX(version) FROM schema_migrations"), "1");
    EXPECT_EQ(copy.One("SELECT name FROM connections WHERE id = 'conn_old'"), "old box");
  }
  EXPECT_EQ(*(*s)->SchemaVersion(Bg()), 5);
  auto conns = (*s)->ListConnections(Bg());
  ASSERT_TRUE(conns);
  ASSERT_EQ(conns->size(), 1u);
  const auto& c = conns->front();
  EXPECT_EQ(c.Name, "old box");
  EXPECT_EQ(c.FolderID, "");
  // Tags is optional, so an old row without tags must read as a present but empty list, not as an
  // absent one.
  ASSERT_TRUE(c.Tags.has_value());
  EXPECT_TRUE(c.Tags->empty());
  EXPECT_FALSE(c.Favorite);
  EXPECT_EQ(c.SortOrder, 0);
  EXPECT_EQ(c.KeepAliveSec, 15);
  // Seeding belongs to version 1 only, which this file already had.
  auto snippets = (*s)->ListSnippets(Bg());
  ASSERT_TRUE(snippets);
  ASSERT_EQ(snippets->size(), 1u);
  EXPECT_EQ(snippets->front().ID, "snip_mine");
  RawDB raw(p);
  EXPECT_EQ(raw.Column("SELECT version FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // Version 1 keeps the applied_at of 1000 that the old file recorded, so only the rows for
  // versions 2 to 5 are expected to share one time.
  EXPECT_EQ(raw.One("SELECT COUNT(DISTINCT applied_at) FROM schema_migrations WHERE version > 1"), "1");
}

TEST(StoreOpen, CopyOfAWriteAheadLogFileHoldsEveryCommittedRow) {
  testsupport::TempDir dir("velmora-storage");
  auto p = dir / "velmora.db";
  writeV1File(p);
  // Another program keeps the file open in WAL mode with a commit still in the log.
  RawDB other(p);
  // This connection has to stay open until the store has run: when the last connection to a WAL
  // database closes, SQLite checkpoints the log into the main file and removes it.
  ASSERT_EQ(other.One("PRAGMA journal_mode=WAL"), "wal");
  // With automatic checkpoints off, the new row stays in the log and is not moved into the main
  // file.
  ASSERT_EQ(other.Exec("PRAGMA wal_autocheckpoint=0; INSERT INTO connections (id, name, host, updated_at) "
                       "VALUES ('conn_wal', 'in the log', 'h', 6)"),
            "");
  // Confirms the setup: without a log file the test would pass even if the copy ignored the log.
  ASSERT_TRUE(fs::exists(dir / "velmora.db-wal"));
  auto s = Store::Open(Bg(), p.string());
  ASSERT_TRUE(s) << s.error().Message();
  RawDB copy(dir / "velmora.db.bak.v1");
  // Copying only the bytes of the main file would miss this row, because it was committed to the
  // log alone.
  EXPECT_EQ(copy.One("SELECT name FROM connections WHERE id = 'conn_wal'"), "in the log");
  // Counts conn_old from the version-1 script and conn_wal from the log.
  EXPECT_EQ((*s)->ListConnections(Bg())->size(), 2u);
}

TEST(StoreOpen, CurrentFileOpensWithoutWritesOrCopies) {
  testsupport::TempDir dir("velmora-storage");
  auto p = dir / "velmora.db";
  // The returned store is a temporary that is destroyed at the end of this statement, before the
  // file's bytes are read.
  ASSERT_TRUE(Store::Open(Bg(), p.string()));
  std::string before = testsupport::ReadFile(p);
  for (int i = 0; i < 2; ++i) {
    auto s = Store::Open(Bg(), p.string());
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->Close());
  }
  // Comparing whole contents catches even a write that changes no row, since a SQLite commit
  // normally updates a counter in the file header.
  EXPECT_EQ(testsupport::ReadFile(p), before);
  EXPECT_FALSE(fs::exists(dir / "velmora.db.bak.v5"));
}

TEST(StoreOpen, FailedVersionRollsBackOnlyThatVersion) {
  testsupport::TempDir dir("velmora-storage");
  auto p = dir / "velmora.db";
  writeV1File(p);
  {
    // A stray table that version 3 creates without IF NOT EXISTS.
    RawDB raw(p);
    // Planted while the file is still at version 1, so version 2 can succeed and version 3 then
    // collides with the table.
    ASSERT_EQ(raw.Exec("CREATE TABLE ssh_key_groups (id TEXT PRIMARY KEY)"), "");
  }
  auto s = Store::Open(Bg(), p.string());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("apply schema v3: ")) << s.error().Message();
  EXPECT_NE(s.error().Message().find("already exists"), std::string::npos);
  RawDB raw(p);
  // Each version commits separately: version 2 stays recorded although version 3 failed, so the
  // file is left at a whole version.
  EXPECT_EQ(raw.One("SELECT MAX(version) FROM schema_migrations"), "2");
  // Checks the table's structure too, since a missing version row alone would not show that schema
  // changes were undone.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM pragma_table_info('ssh_keys') WHERE name = 'group_id'"), "0");
  // The copy of the version-1 state outlives the failed migration.
  EXPECT_TRUE(fs::exists(dir / "velmora.db.bak.v1"));
}

// The file has a snippets table but no schema_migrations, so the version 1 step runs over existing
// rows. With deleted_at 0 the row is live, nothing is seeded and the list has 1 entry. With
// deleted_at 1 the row does not count, the four defaults are added, and the list shows 4 rather
// than 5 because it leaves out the deleted row.
TEST(StoreOpen, SeedingCountsOnlyLiveSnippets) {
  struct Case {
    int deleted;
    std::size_t wantCount;
  } cases[] = {{0, 1}, {1, 4}};
  for (const auto& c : cases) {
    testsupport::TempDir dir("velmora-storage");
    auto p = dir / "velmora.db";
    {
      RawDB raw(p);
      // The adjacent literals join into one before the plus signs apply, so the number lands in
      // the deleted_at position of the single inserted row.
      ASSERT_EQ(raw.Exec("CREATE TABLE snippets (id TEXT PRIMARY KEY, category TEXT NOT NULL DEFAULT '常用排障', "
                         "title TEXT NOT NULL, template TEXT NOT NULL, require_confirm INTEGER NOT NULL DEFAULT 0, "
                         "auto_enter INTEGER NOT NULL DEFAULT 1, sort_order INTEGER NOT NULL DEFAULT 0, "
                         "updated_at INTEGER NOT NULL, deleted_at INTEGER NOT NULL DEFAULT 0);"
                         "INSERT INTO snippets (id, title, template, updated_at, deleted_at) VALUES "
                         "('snip_x', 'x', 'ls', 1, " +
                         std::to_string(c.deleted) + ")"),
                "");
    }
    auto s = Store::Open(Bg(), p.string());
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->ListSnippets(Bg())->size(), c.wantCount) << "deleted=" << c.deleted;
  }
}

TEST(StoreOpen, NonDatabaseFileIsRefusedAndLeftUntouched) {
  // The second case passes an explicit length of 16 to keep the NUL that ends SQLite's magic
  // string; otherwise the string would stop at 15 characters. It therefore starts like a real
  // database and turns invalid only after that.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"text", std::string("this is not a database, just some text that is long enough to look like a header")},
      {"truncated header", std::string("SQLite format 3\0", 16) + std::string(200, '\x7f')},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir("velmora-storage");
    auto p = dir / "velmora.db";
    testsupport::WriteFile(p, c.content, 0600);
    auto s = Store::Open(Bg(), p.string());
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Message().starts_with("storage: ")) << s.error().Message();
    EXPECT_EQ(testsupport::ReadFile(p), c.content) << c.name;
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      (void)e;
      ++files;
    }
    // Exactly one file means that the refused open left no backup copy, journal or log behind.
    EXPECT_EQ(files, 1u) << c.name;
  }
}

TEST(StoreHelpers, SplitStatementsAndIDs) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {";;", {}},
      {"  one ;\n two\t", {"one", "two"}},
      {"  single statement  ", {"single statement"}},
      {" \t\r\n ", {}},
  };
  // Pieces that are empty after trimming are dropped, so ";;" gives no statements, and a last
  // statement needs no closing semicolon.
  for (const auto& c : cases) EXPECT_EQ(splitSQLStatements(c.in), c.want) << c.in;
  EXPECT_EQ(trimASCII("\v x \v"), "\v x \v");  // only space, tab, CR and LF are trimmed
  std::string id = NewID("fld");
  EXPECT_TRUE(IsID(id, "fld")) << id;
  // Fixes the length: with the four characters of "conn", 17 remain for everything after the
  // prefix.
  EXPECT_EQ(NewID("conn").size(), 21u);
}

// The readers do not fail on an unexpected type; they fall back to an empty string, 0 or empty
// bytes.
TEST(StoreHelpers, LenientColumnReaders) {
  Blob blob{core::Bytes{'h', 'i'}};
  EXPECT_EQ(AsString(Value(blob)), "hi");
  EXPECT_EQ(AsString(Value(std::string("t"))), "t");
  EXPECT_EQ(AsString(Null()), "");
  EXPECT_EQ(AsString(Int(5)), "");
  // Reals are cut toward zero: 7.9 gives 7, and -7.9 gives -7 where rounding down would give -8.
  EXPECT_EQ(AsInt64(Value(7.9)), 7);
  EXPECT_EQ(AsInt64(Value(-7.9)), -7);
  // Text is not parsed as a number, even when it holds only digits.
  EXPECT_EQ(AsInt64(Value(std::string("12"))), 0);
  EXPECT_EQ(AsInt64(Null()), 0);
  EXPECT_EQ(AsBytes(Value(std::string("ab"))), (core::Bytes{'a', 'b'}));
  EXPECT_TRUE(AsBytes(Int(3)).empty());
  EXPECT_TRUE(AsBool(Int(2)));
}

TEST_F(StoreTest, TwoStoresOnOneFileWriteConcurrently) {
  auto other = Store::Open(Bg(), path());
  ASSERT_TRUE(other) << other.error().Message();
  std::atomic<int> failures{0};
  std::string firstError;
  std::mutex mu;
  // Runs on two threads, each with its own Store on the same path, so the writers meet at the
  // file's lock and not inside one shared object.
  auto writer = [&](Store* s, const std::string& prefix) {
    for (int i = 0; i < 60; ++i) {
      core::Connection c;
      c.Name = prefix + std::to_string(i);
      c.Host = "h";
      auto saved = s->SaveConnection(Bg(), c);
      std::string err = saved ? "" : saved.error().Message();
      // The second save passes the connection returned by the first, so it must update that row.
      // That is why the final count is 2 x 60 = 120 and not 240.
      if (saved) {
        // A transaction (BEGIN IMMEDIATE) and a read as well.
        auto tx = s->SaveConnectionWithCredentials(Bg(), nullptr, {}, *saved, {});
        if (!tx) err = tx.error().Message();
        auto listed = s->ListConnections(Bg());
        if (!listed) err = listed.error().Message();
      }
      if (!err.empty()) {
        std::lock_guard lock(mu);
        // The lock guards firstError, and the old value of the counter picks out the first
        // failure. After both joins the string can be read without the lock.
        if (failures++ == 0) firstError = err;
      }
    }
  };
  std::thread a(writer, &store(), "a");
  std::thread b(writer, other->get(), "b");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0) << firstError;
  EXPECT_EQ(store().ListConnections(Bg())->size(), 120u);
}

TEST_F(StoreTest, SecondProcessWritesTheSameFileMeanwhile) {
  // The child stands for the command line running beside the desktop program.
  pid_t child = ::fork();
  // Checked before the branch because fork returns -1 on failure, which is neither the child nor a
  // process to wait for.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit code is the child's only report: 0 for success, 2 when the open failed, 3 when a
    // write failed. It opens its own store because a SQLite connection must not be carried across
    // fork, and it leaves through _exit so that the inherited test runner and fixture do not clean
    // up a second time.
    int code = 0;
    auto s = Store::Open(Bg(), path());
    if (!s) ::_exit(2);
    for (int i = 0; i < 60 && code == 0; ++i) {
      core::Connection c;
      c.Name = "child" + std::to_string(i);
      c.Host = "h";
      auto saved = (*s)->SaveConnectionWithCredentials(Bg(), nullptr, {}, c, {});
      // The touch is skipped when the save failed, so saved->ID is read only from a valid result.
      if (!saved || !(*s)->TouchConnectionConnected(Bg(), saved->ID)) code = 3;
    }
    ::_exit(code);
  }
  std::string firstError;
  for (int i = 0; i < 60; ++i) {
    core::Connection c;
    c.Name = "parent" + std::to_string(i);
    c.Host = "h";
    auto saved = store().SaveConnection(Bg(), c);
    // Keeps only the first error but goes on looping, so the parent still competes for the file
    // and still reaches waitpid.
    if (!saved && firstError.empty()) firstError = saved.error().Message();
    auto listed = store().ListConnections(Bg());
    if (!listed && firstError.empty()) firstError = listed.error().Message();
  }
  int status = 0;
  // Waiting comes before the final count; otherwise rows the child had yet to write would be
  // missing from the 120.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(firstError, "");
  EXPECT_EQ(store().ListConnections(Bg())->size(), 120u);
}

TEST_F(StoreTest, WaitsForAnotherWriterAndGivesUpWhenCancelled) {
  // Another process holds the write lock for a while.
  RawDB raw(path());
  // BEGIN IMMEDIATE takes the write lock at once, whereas a plain BEGIN would not lock until the
  // first statement that needs it.
  ASSERT_EQ(raw.Exec("BEGIN IMMEDIATE"), "");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(raw.Exec("COMMIT"), "");
  });
  auto start = std::chrono::steady_clock::now();
  core::Connection c;
  c.Name = "waits";
  auto saved = store().SaveConnection(Bg(), c);
  EXPECT_TRUE(saved) << saved.error().Message();
  // The bound is below the 300 ms hold because the clock starts after the thread does, so part of
  // the sleep may already have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // Must finish before raw is used again, as until then the thread may still be running COMMIT on
  // it.
  release.join();

  // While the lock is held, a cancelled context ends the wait with its error.
  ASSERT_EQ(raw.Exec("BEGIN IMMEDIATE"), "");
  auto [ctx, cancel] = core::WithTimeout(Bg(), std::chrono::milliseconds(150));
  start = std::chrono::steady_clock::now();
  // Nobody releases the lock this time, so the 150 ms deadline is what should end the wait.
  auto st = store().SaveConnection(ctx, c);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), core::ErrDeadlineExceeded())) << st.error().Message();
  // A loose limit for slow machines, still enough to show that the wait does not run on long after
  // the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(raw.Exec("ROLLBACK"), "");
  cancel();
}

TEST_F(StoreTest, CancellingInterruptsARunningStatement) {
  auto [ctx, cancel] = core::WithTimeout(Bg(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  // The query counts row by row to five billion, far more work than fits in the ten seconds
  // allowed below, so it can return in time only by being interrupted while running.
  auto rows = store().db().Query(
      ctx, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000000000) SELECT MAX(i) FROM n");
  ASSERT_FALSE(rows);
  EXPECT_TRUE(core::Is(rows.error(), core::ErrDeadlineExceeded())) << rows.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  cancel();
  // The connection is usable again afterwards.
  EXPECT_TRUE(store().ListConnections(Bg()));
}

TEST_F(StoreTest, StatementsTakeOnlyBoundValues) {
  // A value that looks like SQL is stored as text.
  core::Connection c;
  // The quote and parenthesis would close a value pasted into an INSERT and let the DROP run.
  // Getting the same name back, with the table still listing, shows that it was bound.
  c.Name = "x'); DROP TABLE connections; --";
  c.Host = "h";
  ASSERT_TRUE(store().SaveConnection(Bg(), c));
  auto list = store().ListConnections(Bg());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Name, c.Name);
  // More than one statement in a text is refused, and so is a parameter count mismatch.
  EXPECT_FALSE(store().db().Exec(Bg(), "SELECT 1; SELECT 2"));
  EXPECT_FALSE(store().db().Exec(Bg(), Statement{"SELECT ?", {}}));
  // The parameter count matches here, so the refusal is about the value: SQLite would otherwise
  // store a NaN as NULL without an error.
  EXPECT_FALSE(store().db().Exec(Bg(), Statement{"SELECT ?", {Value(std::nan(""))}}));
}

// A second Close also succeeds, and later calls return an error instead of using the closed
// connection.
TEST_F(StoreTest, ClosedStoreFailsCleanly) {
  EXPECT_TRUE(store().Close());
  EXPECT_TRUE(store().Close());
  auto list = store().ListConnections(Bg());
  EXPECT_FALSE(list);
}

}  // namespace
}  // namespace storage::testing

namespace storage::testing {
namespace {

// The desktop program and the command line open one file at the same moment,
// on a new directory and on a version-1 file: both start, every version is
// applied once, and nothing of the older file is lost.
TEST(StoreOpen, TwoProcessesMigratingOneFileBothStart) {
  for (bool v1 : {false, true}) {
    // How the two opens interleave is left to the scheduler, so each kind of file is tried 50
    // times with a new directory per round.
    for (int round = 0; round < 50; ++round) {
      SCOPED_TRACE(std::string(v1 ? "v1 file" : "new file") + ", round " + std::to_string(round));
      testsupport::TempDir dir("velmora-migrate-race");
      const auto p = dir / "velmora.db";
      if (v1) writeV1File(p);
      testsupport::ForkedChild other(
          [&]() -> std::string {
            auto s = Store::Open(Bg(), p.string());
            return s ? "" : s.error().Message();
          },
          true);
      // Go comes directly before this process's own Open so that the two overlap as much as
      // possible.
      other.Go();
      auto mine = Store::Open(Bg(), p.string());
      // The child's result is collected before any assertion can return early. It is the error
      // text, with an empty string for success.
      const std::string theirs = other.Wait();
      ASSERT_TRUE(mine) << mine.error().Message();
      ASSERT_EQ(theirs, "");

      RawDB raw(p);
      EXPECT_EQ(raw.Column("SELECT version FROM schema_migrations ORDER BY version"),
                (std::vector<std::string>{"1", "2", "3", "4", "5"}));
      if (v1) {
        EXPECT_EQ(raw.One("SELECT name FROM connections WHERE id = 'conn_old'"), "old box");
        RawDB copy(dir / "velmora.db.bak.v1");
        // The copy must still hold version 1: had the slower process copied the file after the
        // faster one migrated it, the copy would show a higher version and the old state would be
        // lost.
        EXPECT_EQ(copy.One("SELECT MAX(version) FROM schema_migrations"), "1");
      } else {
        // Four rows, not eight, so the defaults were seeded by one process only.
        EXPECT_EQ(raw.One("SELECT COUNT(*) FROM snippets"), "4");
      }
      // EXPECT failures do not stop a test, so this ends it after the first bad round and the
      // trace names that round alone.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace storage::testing
