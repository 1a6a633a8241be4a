// A thin layer over the SQLite C API as the store uses it: one connection,
// one operation at a time, typed values, bound parameters only, transactions
// opened with BEGIN IMMEDIATE, a 5-second busy timeout, and cancellation that
// interrupts a running statement.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/encoding.h"
#include "internal/core/error.h"

struct sqlite3;

namespace storage {

// A blob value; a plain std::string is a text value.
struct Blob {
  core::Bytes bytes;
  bool operator==(const Blob&) const = default;
};

// One typed value: null, integer, real, text or blob.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;

inline Value Null() { return std::monostate{}; }
inline Value Int(std::int64_t v) { return v; }
inline Value Bool(bool v) { return std::int64_t{v ? 1 : 0}; }
inline Value Text(std::string_view v) { return std::string(v); }
inline Value BlobOf(std::span<const std::uint8_t> b) { return Blob{core::Bytes(b.begin(), b.end())}; }

// One SQL text with positional "?" parameters and their values. SQL texts are
// built from fixed words only; every outside value travels as an argument.
struct Statement {
  std::string sql;
  std::vector<Value> args;
};

// Lenient column readers: text from text or blob, integers from integer or
// real (truncated toward zero), bytes from blob or text; anything else reads
// as empty text, 0 or no bytes.
std::string AsString(const Value& v);
std::int64_t AsInt64(const Value& v);
core::Bytes AsBytes(const Value& v);
inline bool AsBool(const Value& v) { return AsInt64(v) != 0; }

// The engine's extended result code of a failed CHECK constraint.
inline constexpr int kConstraintCheck = 275;

// What a failed operation reports besides its error: the engine's extended
// result code (0 when the failure did not come from the engine).
struct ExecInfo {
  std::int64_t changes = 0;
  int code = 0;
};

class DB {
  // Prepared statements reused inside one transaction, finalized at its end.
  class StmtCache;

 public:
  // Opens the file read-write, creating it when missing, with foreign keys
  // enforced on this connection.
  static core::Result<std::unique_ptr<DB>> Open(const std::string& path);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Closes the handle; later operations fail. Returns the engine's close error.
  core::Status Close();
  // Gives back the page cache's unused pages (e.g. after reading a whole
  // large table once); later reads fill it again.
  void ReleaseMemory();

  // Executes one statement; `info` receives the changed-row count and, on
  // failure, the extended result code.
  core::Status Exec(const core::Context& ctx, const Statement& st, ExecInfo* info = nullptr);
  core::Status Exec(const core::Context& ctx, std::string_view sql, ExecInfo* info = nullptr) {
    return Exec(ctx, Statement{std::string(sql), {}}, info);
  }
  // Runs a query and returns every row at once.
  core::Result<std::vector<Row>> Query(const core::Context& ctx, const Statement& st);
  core::Result<std::vector<Row>> Query(const core::Context& ctx, std::string_view sql) {
    return Query(ctx, Statement{std::string(sql), {}});
  }
  // Runs a query and hands each row to `fn` as it is read (the row may be
  // taken apart), so a large result is never held whole.
  core::Status QueryEach(const core::Context& ctx, const Statement& st, const std::function<void(Row&)>& fn);
  // BEGIN IMMEDIATE, the statements in order, COMMIT; the first failure rolls
  // everything back. `info` receives the extended code of the failure.
  core::Status ExecTx(const core::Context& ctx, const std::vector<Statement>& stmts, ExecInfo* info = nullptr);

  // Statements run inside one WriteTx; used only within the callback.
  class Tx {
   public:
    core::Status Exec(const Statement& st);
    core::Result<std::vector<Row>> Query(const Statement& st);

   private:
    friend class DB;
    Tx(DB& db, ExecInfo& info, StmtCache& cache) : db_(db), info_(info), cache_(cache) {}
    DB& db_;
    ExecInfo& info_;
    StmtCache& cache_;
    std::int64_t changes_ = 0;
  };
  // BEGIN IMMEDIATE, `fn`, COMMIT. The write lock is held from the start, so
  // what `fn` reads stays true until the commit; a failure of `fn` or of the
  // commit rolls everything back.
  core::Status WriteTx(const core::Context& ctx, const std::function<core::Status(Tx&)>& fn, ExecInfo* info = nullptr);

  // Runs `fn` while holding a read transaction, so that no other connection
  // can commit meanwhile (used to copy the file consistently); `fn` may read
  // through `tx`.
  core::Status WithReadLock(const core::Context& ctx, const std::function<core::Status(Tx&)>& fn);

 private:
  explicit DB(sqlite3* db) : db_(db) {}
  core::Status runLocked(const core::Context& ctx, ExecInfo* info, const std::function<core::Status(ExecInfo&)>& fn);
  core::Status step(const Statement& st, std::vector<Row>* rows, ExecInfo& info, StmtCache* cache = nullptr,
                    const std::function<void(Row&)>* each = nullptr);
  core::Error engineError(int rc, ExecInfo& info) const;
  static int busyHandler(void* self, int count);

  std::timed_mutex mu_;
  sqlite3* db_ = nullptr;
  std::atomic<bool> interrupted_{false};
  std::chrono::steady_clock::time_point busySince_{};
};

}  // namespace storage
