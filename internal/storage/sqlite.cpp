/*
 * Wraps one SQLite connection so that several threads can share it and a caller's context can stop
 * work in progress. The public calls pass through runLocked, which takes the mutex, ties
 * cancellation to the engine and then runs a callback; step does the actual preparing, binding and
 * row reading. Transactions hold the mutex from BEGIN to the end and hand their callback a Tx,
 * which calls step directly because the lock is already held. Tx calls also share a statement
 * cache that lives no longer than the callback's transaction.
 */
#include "internal/storage/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>

namespace storage {

namespace {

constexpr auto kBusyTimeout = std::chrono::seconds(5);

// Accepts a null or empty tail too. Anything else after the first statement, even a comment,
// counts as more text.
bool onlySpace(const char* p) {
  for (; p != nullptr && *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return false;
  }
  return true;
}

// Finalizes a prepared statement on every path.
struct StmtGuard {
  sqlite3_stmt* st = nullptr;
  ~StmtGuard() { sqlite3_finalize(st); }
};

}  // namespace

// Keeps prepared statements by their exact SQL text, so a loop that inserts 1000 rows with the
// same text parses it once. It owns the statements and must be destroyed before the connection
// closes.
class DB::StmtCache {
 public:
  ~StmtCache() {
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  }
  sqlite3_stmt* get(const std::string& sql) {
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) return nullptr;
    // Rewinds the statement and drops the old arguments, since SQLite keeps bindings across a
    // reset.
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  // Takes ownership. step calls this just after get found nothing for the same text, so emplace
  // does not meet an existing entry, which would leave the new statement without an owner.
  void put(const std::string& sql, sqlite3_stmt* st) { stmts_.emplace(sql, st); }

 private:
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

// Text and blobs come back as their bytes; numbers and NULL give an empty string and are not
// formatted.
std::string AsString(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<Blob>(&v)) return std::string(core::AsText(b->bytes));
  return {};
}

// Reals lose their fraction, so 2.9 gives 2 and -2.9 gives -2. Text is not parsed and gives 0, as
// NULL does.
std::int64_t AsInt64(const Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) {
    double t = std::trunc(*d);
    if (std::isnan(t)) return 0;
    // As a double this constant rounds up to 2 to the power 63, one past the largest integer.
    // Casting a value that large is undefined in C++, so 1e19 gives the maximum instead.
    if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  }
  return 0;
}

core::Bytes AsBytes(const Value& v) {
  if (const auto* b = std::get_if<Blob>(&v)) return b->bytes;
  if (const auto* s = std::get_if<std::string>(&v)) {
    auto b = core::AsBytes(*s);
    return core::Bytes(b.begin(), b.end());
  }
  return {};
}

core::Result<std::unique_ptr<DB>> DB::Open(const std::string& path) {
  // Create a missing file ourselves so that it is owner-only from the start;
  // the engine gives its journal files the same mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // The descriptor is needed only to create the file. EEXIST is the normal case of an existing
  // database, whose mode is left alone.
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return core::Fail("storage: 无法创建数据库文件 " + path + ": " + std::strerror(errno));
  }
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, which makes holding mu_ during each
  // use of the handle essential.
  int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. The message must be copied before
    // that handle is closed.
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return core::Fail("storage: 无法打开数据库 " + path + ": " + msg);
  }
  std::unique_ptr<DB> db(new DB(raw));
  sqlite3_extended_result_codes(raw, 1);
  // The handler keeps this raw pointer, so the DB object must not move while the connection is
  // open; the unique_ptr gives it a fixed address.
  sqlite3_busy_handler(raw, &DB::busyHandler, db.get());
  // ssh_keys.group_id relies on the reference being enforced.
  if (auto st = db->Exec(core::Context::Background(), "PRAGMA foreign_keys=ON"); !st) {
    return core::Fail(st.error());
  }
  return db;
}

DB::~DB() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

void DB::ReleaseMemory() {
  std::lock_guard lock(mu_);
  if (db_ != nullptr) sqlite3_db_release_memory(db_);
}

// Calling it again is harmless. sqlite3_close refuses while statements are unfinished; the handle
// then goes to sqlite3_close_v2, which frees it once they are, and the caller gets the error
// although the DB is closed either way.
core::Status DB::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return core::Ok();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return core::Fail(std::move(msg));
  }
  db_ = nullptr;
  return core::Ok();
}

// SQLite calls this while another connection holds a lock: 1 means try again, 0 gives up with a
// busy error. Waits grow from 1 ms to 10 ms, so the first ten tries take about 55 ms, and the
// limit is measured from the try numbered 0.
int DB::busyHandler(void* self, int count) {
  auto* db = static_cast<DB*>(self);
  if (db->interrupted_.load()) return 0;
  auto now = std::chrono::steady_clock::now();
  if (count == 0) db->busySince_ = now;
  if (now - db->busySince_ >= kBusyTimeout) return 0;
  int ms = count < 10 ? count + 1 : 10;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return 1;
}

// Must run before another call on the connection, because SQLite keeps just the latest error.
core::Error DB::engineError(int rc, ExecInfo& info) const {
  info.code = sqlite3_extended_errcode(db_);
  if (info.code == 0) info.code = rc;
  const char* msg = sqlite3_errmsg(db_);
  return core::Error(msg != nullptr && *msg != '\0' ? msg : sqlite3_errstr(rc));
}

core::Status DB::runLocked(const core::Context& ctx, ExecInfo* info, const std::function<core::Status(ExecInfo&)>& fn) {
  ExecInfo local;
  ExecInfo& out = info != nullptr ? *info : local;
  out = ExecInfo{};
  if (ctx.Done()) return core::Fail(ctx.Err());
  std::unique_lock lock(mu_, std::defer_lock);
  // Waits in slices of 20 ms so that a caller whose context ends is not stuck behind a long
  // transaction.
  while (!lock.try_lock_for(std::chrono::milliseconds(20))) {
    if (ctx.Done()) return core::Fail(ctx.Err());
  }
  if (db_ == nullptr) return core::Fail("storage: 数据库已关闭");
  // Clears the mark of an earlier cancelled call, which would otherwise make busyHandler give up
  // at once.
  interrupted_.store(false);
  core::Status st;
  {
    sqlite3* handle = db_;
    // Both steps are needed: the interrupt stops a running statement, and the flag ends the
    // waiting in busyHandler. The inner block ends before the mutex is released, so the
    // registration does not outlast this call's turn.
    auto reg = ctx.OnDone([this, handle] {
      interrupted_.store(true);
      sqlite3_interrupt(handle);
    });
    st = fn(out);
  }
  // Reports the cancellation instead of the engine's interrupt error. Work that finished before
  // the interrupt took hold still counts as a success.
  if (!st && ctx.Done()) return core::Fail(ctx.Err());
  return st;
}

core::Status DB::step(const Statement& s, std::vector<Row>* rows, ExecInfo& info, StmtCache* cache,
                      const std::function<void(Row&)>* each) {
  StmtGuard g;
  int rc = SQLITE_OK;
  if (cache != nullptr) g.st = cache->get(s.sql);
  if (g.st == nullptr) {
    const char* tail = nullptr;
    rc = sqlite3_prepare_v2(db_, s.sql.c_str(), static_cast<int>(s.sql.size()), &g.st, &tail);
    if (rc != SQLITE_OK) return core::Fail(engineError(rc, info));
    if (g.st == nullptr) return core::Ok();  // empty text
    // Checked before anything runs, so a text such as SELECT 1; SELECT 2 is refused whole instead
    // of losing its second half unnoticed.
    if (!onlySpace(tail)) return core::Fail("storage: 一次只能执行一条语句");
    if (cache != nullptr) cache->put(s.sql, g.st);
  }
  // A cached statement stays with the cache; it is reset before its next use.
  struct Release {
    StmtGuard& g;
    bool cached;
    ~Release() {
      if (cached) {
        // This destructor runs before the one of g. Clearing g.st leaves g nothing to finalize,
        // and the reset ends a read that stopped early.
        sqlite3_reset(g.st);
        g.st = nullptr;
      }
    }
  } release{g, cache != nullptr};
  int want = sqlite3_bind_parameter_count(g.st);
  if (want != static_cast<int>(s.args.size())) {
    return core::Fail("storage: 语句参数个数不符");
  }
  for (int i = 0; i < want; ++i) {
    const Value& v = s.args[static_cast<std::size_t>(i)];
    int idx = i + 1;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(g.st, idx);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(g.st, idx, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      // SQLite stores a bound NaN as NULL, so refusing it keeps a number from silently turning
      // into no value.
      if (!std::isfinite(*d)) return core::Fail("storage: 参数不是有限实数");
      rc = sqlite3_bind_double(g.st, idx, *d);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(g.st, idx, t->empty() ? "" : t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const auto& b = std::get<Blob>(v).bytes;
      // An empty vector may have a null data pointer, which SQLite would bind as NULL; the
      // zero-length blob keeps empty and NULL apart.
      rc = b.empty() ? sqlite3_bind_zeroblob(g.st, idx, 0)
                     : sqlite3_bind_blob64(g.st, idx, b.data(), b.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return core::Fail(engineError(rc, info));
  }
  for (;;) {
    rc = sqlite3_step(g.st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return core::Fail(engineError(rc, info));
    if (rows == nullptr && each == nullptr) continue;
    int n = sqlite3_column_count(g.st);
    Row row;
    row.reserve(static_cast<std::size_t>(n));
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(g.st, c)) {
        case SQLITE_INTEGER: row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(g.st, c))); break;
        case SQLITE_FLOAT: row.emplace_back(sqlite3_column_double(g.st, c)); break;
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(g.st, c));
          // The length is asked for after the text, the order SQLite requires for a correct byte
          // count, and it keeps any NUL bytes inside the value.
          int len = sqlite3_column_bytes(g.st, c);
          row.emplace_back(std::string(p != nullptr ? p : "", static_cast<std::size_t>(len)));
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(g.st, c));
          int len = sqlite3_column_bytes(g.st, c);
          row.emplace_back(Blob{p != nullptr ? core::Bytes(p, p + len) : core::Bytes{}});
          break;
        }
        default: row.emplace_back(std::monostate{});
      }
    }
    if (each != nullptr)
      (*each)(row);
    else
      rows->push_back(std::move(row));
  }
  info.changes = sqlite3_changes64(db_);
  return core::Ok();
}

core::Status DB::Exec(const core::Context& ctx, const Statement& st, ExecInfo* info) {
  return runLocked(ctx, info, [&](ExecInfo& i) { return step(st, nullptr, i); });
}

core::Result<std::vector<Row>> DB::Query(const core::Context& ctx, const Statement& st) {
  std::vector<Row> rows;
  auto s = runLocked(ctx, nullptr, [&](ExecInfo& i) { return step(st, &rows, i); });
  if (!s) return core::Fail(s.error());
  return rows;
}

// Hands over rows one by one instead of collecting them, which suits large results. The mutex is
// held throughout, so a slow fn delays other users of this DB.
core::Status DB::QueryEach(const core::Context& ctx, const Statement& st, const std::function<void(Row&)>& fn) {
  return runLocked(ctx, nullptr, [&](ExecInfo& i) { return step(st, nullptr, i, nullptr, &fn); });
}

core::Status DB::Tx::Exec(const Statement& st) {
  auto s = db_.step(st, nullptr, info_, &cache_);
  if (s) changes_ += info_.changes;
  return s;
}

core::Result<std::vector<Row>> DB::Tx::Query(const Statement& st) {
  std::vector<Row> rows;
  if (auto s = db_.step(st, &rows, info_, &cache_); !s) return core::Fail(s.error());
  return rows;
}

core::Status DB::WriteTx(const core::Context& ctx, const std::function<core::Status(Tx&)>& fn, ExecInfo* info) {
  return runLocked(ctx, info, [&](ExecInfo& i) -> core::Status {
    ExecInfo scratch;
    // Takes the write lock at the start, so waiting for another writer happens here and not
    // halfway through fn, when a read would have to be upgraded.
    if (auto s = step(Statement{"BEGIN IMMEDIATE", {}}, nullptr, i); !s) return s;
    auto rollback = [&] {
      // Some errors make SQLite roll back by itself, and a second ROLLBACK would then fail. Using
      // scratch keeps the error code of the original failure in i.
      if (sqlite3_get_autocommit(db_) == 0) (void)step(Statement{"ROLLBACK", {}}, nullptr, scratch);
    };
    std::int64_t changes = 0;
    {
      // The inner block finalizes the cached statements before COMMIT runs.
      StmtCache cache;
      Tx tx(*this, i, cache);
      auto s = fn(tx);
      changes = tx.changes_;
      if (!s) {
        rollback();
        return s;
      }
    }
    if (auto s = step(Statement{"COMMIT", {}}, nullptr, i); !s) {
      rollback();
      return s;
    }
    // COMMIT's step has overwritten this with the count of the last change alone. Two updates of 2
    // and 3 rows must report 5, not 3.
    i.changes = changes;
    return core::Ok();
  });
}

// Runs the statements in order and stops at the first failure, which undoes the earlier ones as
// well.
core::Status DB::ExecTx(const core::Context& ctx, const std::vector<Statement>& stmts, ExecInfo* info) {
  return WriteTx(
      ctx,
      [&](Tx& tx) -> core::Status {
        for (const auto& st : stmts) {
          if (auto s = tx.Exec(st); !s) return s;
        }
        return core::Ok();
      },
      info);
}

core::Status DB::WithReadLock(const core::Context& ctx, const std::function<core::Status(Tx&)>& fn) {
  return runLocked(ctx, nullptr, [&](ExecInfo& i) -> core::Status {
    ExecInfo scratch;
    if (auto s = step(Statement{"BEGIN", {}}, nullptr, i); !s) return s;
    std::vector<Row> rows;
    // A plain BEGIN takes no lock until the first read. This query forces that read, so what fn
    // sees is fixed before it starts.
    auto s = step(Statement{"SELECT count(*) FROM sqlite_master", {}}, &rows, i);
    if (s) {
      StmtCache cache;
      Tx tx(*this, i, cache);
      s = fn(tx);
    }
    // Ends the transaction after a failure too, since the next call on this connection could not
    // begin its own otherwise.
    if (sqlite3_get_autocommit(db_) == 0) (void)step(Statement{"COMMIT", {}}, nullptr, scratch);
    return s;
  });
}

}  // namespace storage
