// The database handle: one SQLite connection shared by every thread of the
// process, and the small interface `Conn` through which statements run, on
// the root handle or inside a transaction.
//
// Threading contract. `Db` serialises the connection: a caller holds it
// through a `Session` (one statement sequence) or a `Tx` (from BEGIN to
// COMMIT or ROLLBACK), and every other thread waits for it. A thread that
// already holds the connection and asks the root handle for it again (a
// statement or BEGIN on `Db` while its own transaction is open) gets
// kErrConnectionHeld at once instead of waiting forever; inside a
// transaction, run everything through the `Tx`. A `Tx`, `Session` or `Stmt`
// is used by one thread at a time and never outlives what it came from.
//
// Values are always bound to `?` placeholders. Prepared statements are
// cached per handle by their SQL text and finalised when the handle closes.
//
// Usage:
//   ZX_ASSIGN_OR_RETURN(auto tx, db.Begin(TxKind::kImmediate));
//   ZX_RETURN_IF_ERROR(tx->Exec("UPDATE t SET n = n + 1 WHERE id = ?", {id}));
//   ZX_RETURN_IF_ERROR(tx->Commit());
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/sqldb/errors.h"
#include "store/sqldb/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zolvex::sqldb {

class Db;
class Tx;
class StatementLog;
struct DbState;
struct CachedStatement;

enum class TxKind {
  kDeferred,   // BEGIN: the write lock is taken at the first write
  kImmediate,  // BEGIN IMMEDIATE: the write lock is taken at once
  // A read snapshot without BEGIN or COMMIT: one statement reads the
  // connection's data_version as the snapshot starts and is held unfinished
  // until it ends, and SQLite keeps the read transaction it began for that
  // statement, one state of the file, for every statement run meanwhile. For
  // read-only work on a read connection; the root handle only.
  kReadSnapshot,
};

struct ExecResult {
  int64_t changes = 0;
  int64_t last_insert_rowid = 0;
};

// The rows of a query as values, for catalogue reads and small results.
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

// A prepared statement borrowed from the handle's cache. Binding indexes
// start at 1, result columns at 0. Destroying it resets the statement and
// returns it to the cache.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  void BindNull(int index);
  void BindInt64(int index, int64_t v);
  void BindDouble(int index, double v);
  // The text is not copied: it must stay alive until the statement is done.
  void BindText(int index, std::string_view s);
  // Bytes stored as a BLOB; not copied either.
  void BindBlob(int index, std::string_view bytes);
  // Copies a text value.
  void Bind(int index, const Value& v);
  // Binds args to placeholders 1..n.
  void BindAll(std::span<const Value> args);

  // Runs to the next row: true when a row is ready, false when done.
  Result<bool> Step();
  // Steps to the end, ignoring rows.
  Status Run();

  int ColumnCount() const;
  std::string_view ColumnName(int column) const;
  bool IsNull(int column) const;
  int64_t Int64(int column) const;
  double Double(int column) const;
  // Valid until the next Step.
  std::string_view Text(int column) const;
  // The bytes of a BLOB (or of a text) as stored; valid until the next Step.
  std::string_view Blob(int column) const;
  Value Get(int column) const;

  std::string_view sql() const;

 private:
  friend class Session;
  Stmt(DbState* db, sqlite3_stmt* raw, CachedStatement* cached);
  void Finish(const Error* error);

  DbState* db_;
  sqlite3_stmt* raw_;
  CachedStatement* cached_;  // nullptr for a statement prepared once
  std::optional<Error> bind_error_;
  int64_t rows_ = 0;
  int64_t started_ns_ = 0;
  bool running_ = false;
};

// The connection held for a sequence of statements. From the root handle
// it is released when the session goes away; from a transaction it only
// borrows the transaction's hold.
class Session {
 public:
  Session(Session&& other) noexcept;
  Session& operator=(Session&&) = delete;
  ~Session();

  // A statement from the cache, prepared on first use.
  Result<Stmt> Prepare(std::string_view sql);
  // A statement prepared for one use (DDL, one-off pragmas).
  Result<Stmt> PrepareOnce(std::string_view sql);

  int64_t Changes() const;
  int64_t LastInsertRowid() const;
  int64_t TotalChanges() const;
  // Identifies this open of the database within the process: a counter
  // taken at open, never reused (a reopened handle may get the same
  // connection address, never the same serial).
  uint64_t OpenSerial() const;
  // The underlying connection, for the few SQLite facilities the handle
  // does not wrap (registering SQL functions, the backup API). Valid while
  // the session lives; statements on it bypass the cache and the log.
  sqlite3* native() const;

 private:
  friend class Db;
  friend class Tx;
  friend struct DbState;
  Session(DbState* db, bool owns);
  DbState* db_;
  bool owns_;
};

// What both the root handle and a transaction offer, so store code runs on
// either.
class Conn {
 public:
  virtual ~Conn() = default;

  // Holds the connection for a sequence of statements.
  virtual Result<Session> Acquire() = 0;
  // On the root handle a transaction of that kind; inside a transaction a
  // savepoint (the kind is then the outer transaction's).
  virtual Result<std::unique_ptr<Tx>> Begin(TxKind kind = TxKind::kDeferred) = 0;
  // The transaction this connection is bound to, or nullptr for the root.
  virtual Tx* AsTx() { return nullptr; }

  Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args = {});
  Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Value> args);
  // Calls row for each result row; an error from row stops the query and is
  // returned.
  Status Query(std::string_view sql, std::span<const Value> args,
               const std::function<Status(const Stmt&)>& row);
  Status Query(std::string_view sql, std::initializer_list<Value> args,
               const std::function<Status(const Stmt&)>& row);
  Result<Rows> QueryRows(std::string_view sql, std::span<const Value> args = {});
  Result<Rows> QueryRows(std::string_view sql, std::initializer_list<Value> args);
  // The first column of the first row; nullopt when there is no row.
  Result<std::optional<Value>> QueryValue(std::string_view sql, std::span<const Value> args = {});
  Result<std::optional<Value>> QueryValue(std::string_view sql, std::initializer_list<Value> args);
};

// A transaction or a savepoint inside one. Destroying an open one rolls it
// back. A savepoint must end before its parent.
class Tx final : public Conn {
 public:
  ~Tx() override;

  Result<Session> Acquire() override;
  Result<std::unique_ptr<Tx>> Begin(TxKind kind = TxKind::kDeferred) override;
  Tx* AsTx() override { return this; }

  // COMMIT (for a savepoint RELEASE). When COMMIT fails the transaction is
  // rolled back and the COMMIT error returned.
  Status Commit();
  // ROLLBACK (for a savepoint ROLLBACK TO and RELEASE).
  Status Rollback();

  TxKind kind() const { return kind_; }
  bool is_savepoint() const { return parent_ != nullptr; }
  bool open() const { return open_; }
  // For a kReadSnapshot, the connection's PRAGMA data_version as its
  // snapshot began; nullopt for other kinds.
  std::optional<int64_t> snapshot_data_version() const { return data_version_; }

 private:
  friend class Db;
  Tx(DbState* db, Tx* parent, TxKind kind, std::string savepoint);
  Status End(bool commit);

  DbState* db_;
  Tx* parent_;
  TxKind kind_;
  std::string savepoint_;
  bool open_ = true;
  int next_savepoint_ = 0;
  // A kReadSnapshot's held statement (the connection's own, kept prepared)
  // and what it read.
  sqlite3_stmt* held_ = nullptr;
  std::optional<int64_t> data_version_;
};

struct OpenOptions {
  // The name is a SQLite URI ("file:...?mode=...") rather than a path.
  bool uri = false;
  // Create the file when it does not exist.
  bool create = true;
  // Where failed and slow statements are reported; nullptr logs nothing.
  std::shared_ptr<StatementLog> log;
  Duration slow_threshold = std::chrono::seconds(1);
};

class Db final : public Conn {
 public:
  static Result<std::unique_ptr<Db>> Open(const std::string& name, const OpenOptions& options = {});
  ~Db() override;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Result<Session> Acquire() override;
  Result<std::unique_ptr<Tx>> Begin(TxKind kind = TxKind::kDeferred) override;

  // The same, waiting for the connection only while ctx is not done; a
  // statement that runs while ctx ends is interrupted and fails with ctx's
  // error. A transaction begun so stays bound to ctx until it ends.
  Result<Session> Acquire(const Context& ctx);
  Result<std::unique_ptr<Tx>> Begin(const Context& ctx, TxKind kind = TxKind::kDeferred);

  // From now on the write-ahead log is checkpointed on a thread of the
  // handle's own once a commit leaves `frames` pages or more in it, instead
  // of inside that commit (see store/sqldb/checkpointer.h). For a file in WAL
  // mode; fails, leaving SQLite's own checkpoints in place, when the file
  // cannot be opened a second time or one was started already.
  Status CheckpointInBackground(int frames = 1000);

  // Waits for the connection, stops the background checkpoints,
  // finalises every cached statement and closes. Later calls fail with
  // kErrClosed.
  Status Close();
  bool closed() const;
  // The threads waiting for the connection at this moment; they get it in
  // the order they asked.
  size_t waiting() const;

 private:
  explicit Db(std::unique_ptr<DbState> state);
  Result<std::unique_ptr<Tx>> BeginImpl(const Context* ctx, TxKind kind);
  std::unique_ptr<DbState> state_;
};

// A view of the root handle whose waits and statements are bound to ctx.
class ContextConn final : public Conn {
 public:
  ContextConn(Db& db, Context ctx) : db_(db), ctx_(std::move(ctx)) {}
  Result<Session> Acquire() override { return db_.Acquire(ctx_); }
  Result<std::unique_ptr<Tx>> Begin(TxKind kind = TxKind::kDeferred) override {
    return db_.Begin(ctx_, kind);
  }

 private:
  Db& db_;
  Context ctx_;
};

// Runs fn in a transaction of `kind` on conn (a savepoint when conn is
// already a transaction). An error from fn rolls back and is returned
// unchanged; otherwise the commit's result is returned.
Status Transact(Conn& conn, TxKind kind, const std::function<Status(Conn&)>& fn);

// PRAGMA data_version: changes when another connection commits.
Result<int64_t> DataVersion(Conn& conn);
// total_changes(): rows changed through this connection since it opened.
Result<int64_t> TotalChanges(Conn& conn);

}  // namespace zolvex::sqldb
