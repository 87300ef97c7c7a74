/*
 * Gives many threads turns on one SQLite connection, with cached statements, nested transactions
 * and logging of slow or failed statements. A caller first gets a hold on the connection, either
 * for one session or, through a transaction, until that transaction ends; waiting threads are
 * served in order of arrival. Statements are prepared through the session, bound, stepped and
 * returned to the cache when destroyed, which has to happen before the hold is released. A context
 * given with the hold can end the wait and interrupt running statements. Closing takes the same
 * hold, so it waits for the work before it.
 */
#include "store/sqldb/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "store/sqldb/checkpointer.h"
#include "store/sqldb/log_writes.h"
#include "store/sqldb/statement_log.h"

namespace zolvex::sqldb {

// One cached compiled statement, lent to one Stmt at a time. While in_use is set it is neither
// lent again nor evicted, since resetting or finalizing it would break the run under way.
struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
};

namespace {

// is_transparent, with std::equal_to<> in the map, lets the cache be searched by string_view
// without building a std::string for every lookup.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Enough for every distinct statement text of the program; past it, idle
// entries make room.
constexpr size_t kCacheLimit = 512;

// From the steady clock, so a change of the system time cannot make an elapsed time negative or
// falsely slow.
int64_t MonoNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Semicolons count as blanks, so "SELECT 1;; " still holds one statement. A comment does not: any
// text after the first statement's semicolon makes this false.
bool OnlyBlanks(const char* p) {
  for (; *p; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != ';') return false;
  }
  return true;
}

}  // namespace

// Two levels of protection: `mu` guards the hand-over (busy, closed, the line of waiters) and is
// held only briefly, while the hold it hands out covers the SQLite connection and the fields after
// the line. Code without the hold must not touch those fields.
struct DbState {
  sqlite3* db = nullptr;
  uint64_t serial = 0;
  std::shared_ptr<StatementLog> log;
  int64_t slow_ns = 0;

  std::mutex mu;
  bool busy = false;
  bool closed = false;
  // The thread that took the hold, or no thread. Atomic because AcquireHold compares it with the
  // calling thread before locking `mu`.
  std::atomic<std::thread::id> holder{};
  // The threads waiting for the connection, first come first: each is
  // woken alone when its turn comes, so a burst of readers neither wakes
  // every waiter at each release nor keeps a writer from its turn.
  struct Waiter {
    std::condition_variable_any cv;
  };
  // Points at Waiter objects on the stacks of the waiting threads, so each thread takes its own
  // entry out before it returns.
  std::deque<Waiter*> waiting;

  // The following are touched only by whoever holds the connection.
  std::optional<Context> ctx;
  // The statements sit behind unique_ptr and map keys keep their address when the table grows, so
  // last_text and last_entry stay valid until their entry is erased.
  std::unordered_map<std::string, std::unique_ptr<CachedStatement>, TextHash, std::equal_to<>>
      cache;
  // Grows with every nested transaction and is not reset, so two savepoints of this connection do
  // not share a name.
  int64_t next_savepoint = 0;
  // The entry prepared last: a run of the same statement (the rows of a
  // batch insert) skips hashing its text.
  const std::string* last_text = nullptr;
  CachedStatement* last_entry = nullptr;
  std::unique_ptr<Checkpointer> checkpointer;
  // The statement a kReadSnapshot holds, prepared by the first one.
  sqlite3_stmt* snapshot = nullptr;

  // Prefers the connection's extended code and message, falling back to `rc` when the connection
  // has recorded no error.
  Error MakeError(int rc) const {
    int code = db ? sqlite3_extended_errcode(db) : rc;
    if (code == SQLITE_OK) code = rc;
    std::string message =
        db && sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    Error e = Error::WithDetail(SqliteError{code}, std::move(message));
    // The low byte of an extended code is the primary one: 517 & 0xff = 5, which is SQLITE_BUSY.
    // An interrupt caused by the context is reported under the context's own error, so callers can
    // tell cancellation from a database failure.
    if ((code & 0xff) == SQLITE_INTERRUPT && ctx && ctx->Done()) {
      auto cause = ctx->Err();
      if (!cause) return Error::WithIdentity(cause.error(), e);
    }
    return e;
  }

  Session Hold(bool owns) { return Session(this, owns); }

  void Log(StatementLogEntry::Level level, std::string_view sql, int64_t elapsed_ns, int64_t rows,
           std::string_view error) {
    if (!log) return;
    StatementLogEntry entry;
    entry.level = level;
    entry.sql = sql;
    entry.elapsed = Duration(elapsed_ns);
    entry.rows = rows;
    entry.error = error;
    log->Write(entry);
  }
};

namespace {

// Called by SQLite during a step, on the stepping thread, which has the hold and so may read ctx.
// A nonzero answer makes the step fail with SQLITE_INTERRUPT.
int Interrupt(void* arg) {
  auto* state = static_cast<DbState*>(arg);
  return state->ctx && state->ctx->Done() ? 1 : 0;
}

Result<Session> AcquireHold(DbState* s, const Context* ctx);

// Must come after the holder's last use of the connection. The progress handler and context go
// first, while the connection is still held; once busy is cleared they would belong to the next
// holder.
void ReleaseHold(DbState* s) {
  if (s->ctx) {
    sqlite3_progress_handler(s->db, 0, nullptr, nullptr);
    s->ctx.reset();
  }
  std::lock_guard<std::mutex> lock(s->mu);
  s->busy = false;
  s->holder.store(std::thread::id{});
  if (s->closed) {
    // After a close no turn will come, so every waiter is woken to return kErrClosed. Otherwise
    // only the head of the line is woken, as nobody else could proceed.
    for (DbState::Waiter* w : s->waiting) w->cv.notify_one();
  } else if (!s->waiting.empty()) {
    s->waiting.front()->cv.notify_one();
  }
}

Status ExecPlain(Session& session, std::string_view sql) {
  ZX_ASSIGN_OR_RETURN(Stmt st, session.Prepare(sql));
  return st.Run();
}

}  // namespace

// ---- Stmt

Stmt::Stmt(DbState* db, sqlite3_stmt* raw, CachedStatement* cached)
    : db_(db), raw_(raw), cached_(cached) {}

Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_),
      raw_(o.raw_),
      cached_(o.cached_),
      bind_error_(std::move(o.bind_error_)),
      rows_(o.rows_),
      started_ns_(o.started_ns_),
      running_(o.running_) {
  // Without a raw statement the moved-from object's destructor does nothing, and the cache entry
  // stays in use on behalf of the new owner.
  o.raw_ = nullptr;
  o.cached_ = nullptr;
  o.running_ = false;
}

Stmt::~Stmt() {
  if (!raw_) return;
  // A statement left before its last row, as QueryValue does, has not been timed yet; it is
  // finished here so that a slow one still reaches the log.
  if (running_) Finish(nullptr);
  sqlite3_reset(raw_);
  // A reset keeps the bindings, and BindText and BindBlob bind the caller's memory without copying
  // it. Clearing them keeps a cached statement from pointing at memory that is gone by its next
  // use.
  sqlite3_clear_bindings(raw_);
  if (cached_) {
    cached_->in_use = false;
  } else {
    sqlite3_finalize(raw_);
  }
}

// The log's text of a failed step: SQLite's generic text of the result
// code. Its message may quote bound values ("JSON path error near
// '<value>'", the text of a RAISE in a trigger), which must not reach the
// log; the caller still gets the message in the returned error.
std::string StepLogText(const Error& error) {
  // Errors that do not come from SQLite, such as a wrong number of values, keep their own text,
  // which holds only counts.
  if (const SqliteError* d = error.As<SqliteError>()) return sqlite3_errstr(d->extended_code);
  return error.Text();
}

void Stmt::Finish(const Error* error) {
  int64_t elapsed = MonoNanos() - started_ns_;
  running_ = false;
  // A reading statement reports the rows it returned, a writing one the rows it changed. The
  // latter is the connection's latest count, so it has to be read before another statement runs.
  int64_t rows = sqlite3_stmt_readonly(raw_) ? rows_ : sqlite3_changes64(db_->db);
  if (error) {
    db_->Log(StatementLogEntry::Level::kError, sql(), elapsed, rows, StepLogText(*error));
  } else if (elapsed >= db_->slow_ns) {
    db_->Log(StatementLogEntry::Level::kSlow, sql(), elapsed, rows, {});
  }
}

void Stmt::BindNull(int i) {
  // Binding returns nothing; the first failure is remembered and reported by the next Step. Later
  // failures do not replace it.
  int rc = sqlite3_bind_null(raw_, i);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = db_->MakeError(rc);
}
void Stmt::BindInt64(int i, int64_t v) {
  int rc = sqlite3_bind_int64(raw_, i, v);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = db_->MakeError(rc);
}
void Stmt::BindDouble(int i, double v) {
  int rc = sqlite3_bind_double(raw_, i, v);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = db_->MakeError(rc);
}
void Stmt::BindText(int i, std::string_view s) {
  // The bytes are not copied and must outlive the run of the statement. An empty view may have a
  // null pointer, which SQLite would bind as NULL, so "" stands in to keep it an empty text.
  int rc =
      sqlite3_bind_text64(raw_, i, s.data() ? s.data() : "", s.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = db_->MakeError(rc);
}
void Stmt::BindBlob(int i, std::string_view bytes) {
  int rc =
      sqlite3_bind_blob64(raw_, i, bytes.data() ? bytes.data() : "", bytes.size(), SQLITE_STATIC);
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = db_->MakeError(rc);
}
void Stmt::Bind(int i, const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      BindNull(i);
      return;
    case Value::Type::kInt:
      BindInt64(i, v.AsInt());
      return;
    case Value::Type::kReal:
      BindDouble(i, v.AsDouble());
      return;
    case Value::Type::kText: {
      const std::string& s = *v.text();
      // Unlike BindText, this makes SQLite copy the text, because a Value is often a temporary
      // that is gone before the statement is stepped.
      int rc = sqlite3_bind_text64(raw_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      if (rc != SQLITE_OK && !bind_error_) bind_error_ = db_->MakeError(rc);
      return;
    }
  }
}
void Stmt::BindAll(std::span<const Value> args) {
  int n = sqlite3_bind_parameter_count(raw_);
  // With two placeholders and three values, the first two are still bound, but the recorded error
  // makes Step fail before SQLite runs anything. Without this check SQLite would read missing
  // values as NULL.
  if (static_cast<size_t>(n) != args.size() && !bind_error_) {
    bind_error_ = Error::New("statement has " + std::to_string(n) + " placeholders but " +
                             std::to_string(args.size()) + " values were given");
  }
  for (size_t i = 0; i < args.size() && static_cast<int>(i) < n; ++i) {
    // SQLite numbers its placeholders from 1, the span from 0.
    Bind(static_cast<int>(i) + 1, args[i]);
  }
}

Result<bool> Stmt::Step() {
  // The first step of a run starts the clock and the row count. Finish ends the run, so a further
  // Step after the last row would begin a new one.
  if (!running_) {
    running_ = true;
    rows_ = 0;
    started_ns_ = MonoNanos();
  }
  if (bind_error_) {
    Error e = *bind_error_;
    Finish(&e);
    return Fail(e);
  }
  int rc = sqlite3_step(raw_);
  if (rc == SQLITE_ROW) {
    ++rows_;
    return true;
  }
  if (rc == SQLITE_DONE) {
    Finish(nullptr);
    return false;
  }
  Error e = db_->MakeError(rc);
  Finish(&e);
  return Fail(e);
}

// Steps to the end and discards any rows. Going on until SQLITE_DONE matters for writes too, as a
// statement with a RETURNING clause gives its rows first.
Status Stmt::Run() {
  for (;;) {
    ZX_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return Ok();
  }
}

int Stmt::ColumnCount() const { return sqlite3_column_count(raw_); }
std::string_view Stmt::ColumnName(int c) const {
  const char* n = sqlite3_column_name(raw_, c);
  return n ? std::string_view(n) : std::string_view();
}
bool Stmt::IsNull(int c) const { return sqlite3_column_type(raw_, c) == SQLITE_NULL; }
int64_t Stmt::Int64(int c) const { return sqlite3_column_int64(raw_, c); }
double Stmt::Double(int c) const { return sqlite3_column_double(raw_, c); }
std::string_view Stmt::Text(int c) const {
  // The text is asked for before its length: the first call may convert the value, and the length
  // has to be that of the converted text. The view is valid only until the next step, reset or
  // conversion of this column.
  const unsigned char* p = sqlite3_column_text(raw_, c);
  if (!p) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(raw_, c)));
}
std::string_view Stmt::Blob(int c) const {
  const void* p = sqlite3_column_blob(raw_, c);
  if (!p) return {};
  return std::string_view(static_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(raw_, c)));
}
Value Stmt::Get(int c) const {
  switch (sqlite3_column_type(raw_, c)) {
    case SQLITE_INTEGER:
      return Value(Int64(c));
    case SQLITE_FLOAT:
      return Value(Double(c));
    case SQLITE_NULL:
      return Value();
    // Text and blobs both end up here, as Value has no blob type; the bytes are copied, so the
    // Value outlives the row.
    default:
      return Value(std::string(Text(c)));
  }
}
std::string_view Stmt::sql() const {
  const char* s = sqlite3_sql(raw_);
  return s ? std::string_view(s) : std::string_view();
}

// ---- Session

Session::Session(DbState* db, bool owns) : db_(db), owns_(owns) {}
// Only one session may release the hold, so the moved-from one gives up its ownership.
Session::Session(Session&& o) noexcept : db_(o.db_), owns_(o.owns_) { o.owns_ = false; }
Session::~Session() {
  if (owns_) ReleaseHold(db_);
}

namespace {

// Compiles exactly one statement; a text holding more is refused, so a
// value spliced in by mistake cannot smuggle in a second one.
Result<sqlite3_stmt*> Compile(DbState* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db->db, sql.data(), static_cast<int>(sql.size()), flags, &raw, &tail);
  if (rc != SQLITE_OK) {
    Error e = db->MakeError(rc);
    db->Log(StatementLogEntry::Level::kError, sql, 0, 0, e.Text());
    return Fail(e);
  }
  // SQLite compiles a text of only blanks or comments to no statement, without an error.
  if (!raw) return Fail("empty statement: " + std::string(sql));
  // `tail` is where SQLite stopped: "SELECT 1; " leaves one blank and passes, "SELECT 1; SELECT 2"
  // leaves a second statement and is refused. The copy is made because OnlyBlanks needs a
  // terminating zero, which a string_view does not promise.
  if (tail && static_cast<size_t>(tail - sql.data()) < sql.size() &&
      !OnlyBlanks(std::string(tail, sql.data() + sql.size() - tail).c_str())) {
    sqlite3_finalize(raw);
    return Fail("statement text holds more than one statement: " + std::string(sql));
  }
  return raw;
}

}  // namespace

// Tries the statement used last, then the cache, and compiles only when both fail. The result is
// marked in use until its Stmt is destroyed.
Result<Stmt> Session::Prepare(std::string_view sql) {
  if (CachedStatement* last = db_->last_entry; last && !last->in_use && *db_->last_text == sql) {
    last->in_use = true;
    return Stmt(db_, last->stmt, last);
  }
  auto it = db_->cache.find(sql);
  if (it != db_->cache.end() && !it->second->in_use) {
    it->second->in_use = true;
    db_->last_text = &it->first;
    db_->last_entry = it->second.get();
    return Stmt(db_, it->second->stmt, it->second.get());
  }
  if (it != db_->cache.end()) return PrepareOnce(sql);  // nested use of the same text
  ZX_ASSIGN_OR_RETURN(sqlite3_stmt * raw, Compile(db_, sql, SQLITE_PREPARE_PERSISTENT));
  // Evicts one idle entry, in no particular order, only after the new text has compiled, so a
  // faulty statement costs no cached one. If all 512 are in use, none is evicted and the cache
  // grows past the limit for now.
  if (db_->cache.size() >= kCacheLimit) {
    for (auto e = db_->cache.begin(); e != db_->cache.end(); ++e) {
      if (!e->second->in_use) {
        // last_text points into the entry about to be erased and is read only while last_entry is
        // set, so clearing last_entry is enough.
        if (e->second.get() == db_->last_entry) db_->last_entry = nullptr;
        sqlite3_finalize(e->second->stmt);
        db_->cache.erase(e);
        break;
      }
    }
  }
  auto entry = std::make_unique<CachedStatement>();
  entry->stmt = raw;
  entry->in_use = true;
  CachedStatement* p = entry.get();
  auto placed = db_->cache.emplace(std::string(sql), std::move(entry)).first;
  db_->last_text = &placed->first;
  db_->last_entry = p;
  return Stmt(db_, raw, p);
}

// Bypasses the cache: for texts that are used once, such as numbered savepoints, or already in use
// further up the call stack. The Stmt finalizes the statement itself.
Result<Stmt> Session::PrepareOnce(std::string_view sql) {
  ZX_ASSIGN_OR_RETURN(sqlite3_stmt * raw, Compile(db_, sql, 0));
  return Stmt(db_, raw, nullptr);
}

int64_t Session::Changes() const { return sqlite3_changes64(db_->db); }
int64_t Session::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_->db); }
int64_t Session::TotalChanges() const { return sqlite3_total_changes64(db_->db); }
uint64_t Session::OpenSerial() const { return db_->serial; }
sqlite3* Session::native() const { return db_->db; }

// ---- Conn helpers

Result<ExecResult> Conn::Exec(std::string_view sql, std::span<const Value> args) {
  // The order of declaration matters here and in the helpers below: the Stmt is destroyed before
  // the Session, so it is reset while the connection is still held.
  ZX_ASSIGN_OR_RETURN(Session s, Acquire());
  ZX_ASSIGN_OR_RETURN(Stmt st, s.Prepare(sql));
  st.BindAll(args);
  ZX_RETURN_IF_ERROR(st.Run());
  // Both numbers are read under the same hold as the statement, so no other thread's write can
  // come between. After a statement that changes no rows by itself, such as CREATE TABLE, SQLite
  // still gives those of an earlier one.
  return ExecResult{s.Changes(), s.LastInsertRowid()};
}
Result<ExecResult> Conn::Exec(std::string_view sql, std::initializer_list<Value> args) {
  return Exec(sql, std::span<const Value>(args.begin(), args.size()));
}

// The callback runs while the connection is held: it may read the row it is given, but asking the
// same Db for another session from it fails with kErrConnectionHeld. An error from the callback
// ends the query and is returned.
Status Conn::Query(std::string_view sql, std::span<const Value> args,
                   const std::function<Status(const Stmt&)>& row) {
  ZX_ASSIGN_OR_RETURN(Session s, Acquire());
  ZX_ASSIGN_OR_RETURN(Stmt st, s.Prepare(sql));
  st.BindAll(args);
  for (;;) {
    ZX_ASSIGN_OR_RETURN(bool more, st.Step());
    if (!more) return Ok();
    ZX_RETURN_IF_ERROR(row(st));
  }
}
Status Conn::Query(std::string_view sql, std::initializer_list<Value> args,
                   const std::function<Status(const Stmt&)>& row) {
  return Query(sql, std::span<const Value>(args.begin(), args.size()), row);
}

Result<Rows> Conn::QueryRows(std::string_view sql, std::span<const Value> args) {
  Rows out;
  ZX_RETURN_IF_ERROR(Query(sql, args, [&](const Stmt& st) -> Status {
    int n = st.ColumnCount();
    // Names are taken with the first row, so a result without rows has no column names either.
    if (out.columns.empty()) {
      for (int c = 0; c < n; ++c) out.columns.emplace_back(st.ColumnName(c));
    }
    std::vector<Value> row;
    row.reserve(n);
    for (int c = 0; c < n; ++c) row.push_back(st.Get(c));
    out.rows.push_back(std::move(row));
    return Ok();
  }));
  return out;
}
Result<Rows> Conn::QueryRows(std::string_view sql, std::initializer_list<Value> args) {
  return QueryRows(sql, std::span<const Value>(args.begin(), args.size()));
}

Result<std::optional<Value>> Conn::QueryValue(std::string_view sql, std::span<const Value> args) {
  ZX_ASSIGN_OR_RETURN(Session s, Acquire());
  ZX_ASSIGN_OR_RETURN(Stmt st, s.Prepare(sql));
  st.BindAll(args);
  ZX_ASSIGN_OR_RETURN(bool row, st.Step());
  // No row gives an empty optional, while a row whose first column is NULL gives a null Value.
  // Further rows are not read.
  if (!row) return std::optional<Value>();
  return std::optional<Value>(st.Get(0));
}
Result<std::optional<Value>> Conn::QueryValue(std::string_view sql,
                                              std::initializer_list<Value> args) {
  return QueryValue(sql, std::span<const Value>(args.begin(), args.size()));
}

// ---- Tx

Tx::Tx(DbState* db, Tx* parent, TxKind kind, std::string savepoint)
    : db_(db), parent_(parent), kind_(kind), savepoint_(std::move(savepoint)) {}

Tx::~Tx() {
  // A transaction left without Commit or Rollback, as after an early return, is undone here.
  if (open_) (void)End(false);
}

// A nested transaction is usable only while every one around it is open. The session does not own
// the hold: the outermost transaction keeps it between statements.
Result<Session> Tx::Acquire() {
  for (Tx* t = this; t; t = t->parent_) {
    if (!t->open_) return Fail(kErrTxDone);
  }
  return Session(db_, false);
}

// The kind asked for is ignored, as a savepoint lives inside its parent's transaction and takes
// over its kind. PrepareOnce keeps the ever-changing names out of the statement cache.
Result<std::unique_ptr<Tx>> Tx::Begin(TxKind) {
  ZX_ASSIGN_OR_RETURN(Session s, Acquire());
  std::string name = "sp" + std::to_string(++db_->next_savepoint);
  ZX_ASSIGN_OR_RETURN(Stmt st, s.PrepareOnce("SAVEPOINT " + name));
  ZX_RETURN_IF_ERROR(st.Run());
  return std::unique_ptr<Tx>(new Tx(db_, this, kind_, std::move(name)));
}

Status Tx::Commit() { return End(true); }
Status Tx::Rollback() { return End(false); }

Status Tx::End(bool commit) {
  if (!open_) return Fail(kErrTxDone);
  // If an outer transaction has already ended, SQLite has dropped this savepoint with it; running
  // RELEASE now would only fail on an unknown name.
  for (Tx* t = parent_; t; t = t->parent_) {
    if (!t->open_) {
      open_ = false;
      return Fail(kErrTxDone);
    }
  }
  Session s(db_, false);
  if (held_ != nullptr) {
    // SQLite ends the read transaction with the last unfinished statement
    // of the connection, and this is the one that began it.
    sqlite3_reset(held_);
    held_ = nullptr;
    open_ = false;
    // Nothing begins a transaction in a snapshot; should something have,
    // it ends here too.
    Status result = Ok();
    if (!sqlite3_get_autocommit(db_->db)) result = ExecPlain(s, "ROLLBACK");
    ReleaseHold(db_);
    return result;
  }
  if (parent_) {
    open_ = false;
    Status st = Ok();
    if (!commit) {
      // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, so the RELEASE
      // below is needed after a rollback as well as for a commit.
      auto rb = s.PrepareOnce("ROLLBACK TO " + savepoint_);
      st = rb ? rb->Run() : Status(Fail(rb.error()));
    }
    auto rel = s.PrepareOnce("RELEASE " + savepoint_);
    Status released = rel ? rel->Run() : Status(Fail(rel.error()));
    // The rollback's error goes first, since it tells that the work may not have been undone.
    if (!st) return st;
    return released;
  }
  Status result = Ok();
  if (commit) {
    result = ExecPlain(s, "COMMIT");
    // A COMMIT can fail, for example as busy, and leave the transaction open. It is rolled back so
    // that the next holder does not start inside it; the caller gets the COMMIT's error.
    if (!result && !sqlite3_get_autocommit(db_->db)) (void)ExecPlain(s, "ROLLBACK");
  } else if (!sqlite3_get_autocommit(db_->db)) {
    // SQLite may already have rolled back on its own (a full disk, an
    // interrupt); then there is nothing left to undo.
    result = ExecPlain(s, "ROLLBACK");
  }
  open_ = false;
  ReleaseHold(db_);
  return result;
}

// ---- Db

namespace {

Result<Session> AcquireHold(DbState* s, const Context* ctx) {
  // A thread that already has the hold would wait for itself forever, so it gets an error instead.
  if (s->holder.load() == std::this_thread::get_id()) return Fail(kErrConnectionHeld);
  // Work bound to a context that has already ended does not start, even
  // when the handle is free.
  if (ctx) ZX_RETURN_IF_ERROR(ctx->Err());
  std::unique_lock<std::mutex> lock(s->mu);
  // A newcomer joins the line even when the connection is free but others are waiting; otherwise
  // it could slip in between a release and the wake-up of the thread whose turn it is.
  if (!s->closed && (s->busy || !s->waiting.empty())) {
    DbState::Waiter me;
    s->waiting.push_back(&me);
    auto ready = [&] { return s->closed || (!s->busy && s->waiting.front() == &me); };
    bool turn = true;
    if (ctx) {
      turn = ctx->Wait(me.cv, lock, ready);
    } else {
      me.cv.wait(lock, ready);
    }
    const bool first = s->waiting.front() == &me;
    // Done under `mu` on every way out of the wait, because `me` ends with this block.
    s->waiting.erase(std::find(s->waiting.begin(), s->waiting.end(), &me));
    if (!turn) {
      // Leaving the line from its head hands a free connection on.
      if (first && !s->busy && !s->waiting.empty()) s->waiting.front()->cv.notify_one();
      auto err = ctx->Err();
      return Fail(err ? kErrCanceled : err.error());
    }
  }
  if (s->closed) return Fail(kErrClosed);
  s->busy = true;
  s->holder.store(std::this_thread::get_id());
  lock.unlock();
  if (ctx) {
    s->ctx = *ctx;
    // SQLite asks Interrupt about every 1000 steps of its virtual machine. The context stays set
    // until ReleaseHold, so for a transaction it covers all of its statements.
    sqlite3_progress_handler(s->db, 1000, &Interrupt, s);
  }
  return s->Hold(true);
}

// SQLite counts the memory it holds under one process-wide lock taken on
// every allocation of every connection, so readers on many threads wait on
// each other there; nothing here reads that count. The setting must come
// before the library's first use, and is refused (harmlessly) after it.
void StopLibraryMemoryCount() {
  // A static local's initializer runs once, even when several threads open their first database
  // together.
  static const bool once = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)once;
}

}  // namespace

Db::Db(std::unique_ptr<DbState> state) : state_(std::move(state)) {}

Db::~Db() { (void)Close(); }

Result<std::unique_ptr<Db>> Db::Open(const std::string& name, const OpenOptions& options) {
  StopLibraryMemoryCount();
  // SQLite's own connection mutex is left out, as the hold already lets one thread at a time use
  // the connection.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (options.create) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* raw = nullptr;
  // Through the file system that writes a commit's log frames together:
  // a canvas save logs thousands of them.
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, LogWritesVfsName());
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle, which carries the message and has to be closed;
    // closing a null handle does nothing.
    int code = raw ? sqlite3_extended_errcode(raw) : rc;
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return Fail(Error::WithDetail(SqliteError{code}, std::move(message)));
  }
  sqlite3_extended_result_codes(raw, 1);
  auto state = std::make_unique<DbState>();
  static std::atomic<uint64_t> opens{0};
  state->db = raw;
  // Numbers the opens of this process from 1, so two databases, or the same file opened twice, can
  // be told apart.
  state->serial = opens.fetch_add(1, std::memory_order_relaxed) + 1;
  state->log = options.log;
  state->slow_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(options.slow_threshold).count();
  return std::unique_ptr<Db>(new Db(std::move(state)));
}

Result<Session> Db::Acquire() { return AcquireHold(state_.get(), nullptr); }
Result<Session> Db::Acquire(const Context& ctx) { return AcquireHold(state_.get(), &ctx); }

Result<std::unique_ptr<Tx>> Db::Begin(TxKind kind) { return BeginImpl(nullptr, kind); }
Result<std::unique_ptr<Tx>> Db::Begin(const Context& ctx, TxKind kind) {
  return BeginImpl(&ctx, kind);
}

Result<std::unique_ptr<Tx>> Db::BeginImpl(const Context* ctx, TxKind kind) {
  ZX_ASSIGN_OR_RETURN(Session session, AcquireHold(state_.get(), ctx));
  if (kind == TxKind::kReadSnapshot) {
    // Its one step takes the read lock and reads the counter a kept read is
    // checked against; the BEGIN and COMMIT a plain transaction adds around
    // it would be two more statements for nothing.
    DbState* s = state_.get();
    // One statement serves all snapshots, as there is one hold and so at most one snapshot at a
    // time.
    if (s->snapshot == nullptr) {
      int rc = sqlite3_prepare_v3(s->db, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT,
                                  &s->snapshot, nullptr);
      if (rc != SQLITE_OK) return Fail(s->MakeError(rc));
    }
    int rc = sqlite3_step(s->snapshot);
    if (rc != SQLITE_ROW) {
      // SQLITE_DONE is not an error code, so a missing row is reported as a general error. The
      // session still owns the hold and releases it on this return.
      Error e = s->MakeError(rc == SQLITE_DONE ? SQLITE_ERROR : rc);
      sqlite3_reset(s->snapshot);
      return Fail(std::move(e));
    }
    std::unique_ptr<Tx> tx(new Tx(s, nullptr, kind, {}));
    // The statement is left on its row on purpose: while it is unfinished SQLite keeps the read
    // transaction open, and later reads see the same state. End resets it.
    tx->held_ = s->snapshot;
    tx->data_version_ = sqlite3_column_int64(s->snapshot, 0);
    session.owns_ = false;  // the snapshot keeps the hold until it ends
    return tx;
  }
  // BEGIN IMMEDIATE takes the write lock now, so a competing writer shows here; a plain BEGIN
  // takes no lock until its first statement. If it fails, the session releases the hold.
  ZX_RETURN_IF_ERROR(ExecPlain(session, kind == TxKind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  session.owns_ = false;  // the transaction keeps the hold until it ends
  return std::unique_ptr<Tx>(new Tx(state_.get(), nullptr, kind, {}));
}

Status Db::Close() {
  DbState* s = state_.get();
  if (!s) return Ok();
  {
    std::lock_guard<std::mutex> lock(s->mu);
    if (s->closed) return Ok();
  }
  // Waits its turn behind the others. Called while this thread has a session or transaction open,
  // it fails with kErrConnectionHeld and the database stays open.
  ZX_ASSIGN_OR_RETURN(Session session, AcquireHold(s, nullptr));
  // First of all, as it unhooks the connection and waits for a checkpoint under way; the
  // connection must still be open for that.
  s->checkpointer.reset();
  // Statements are finalized before the close, since sqlite3_close_v2 keeps a connection alive for
  // as long as one of them remains.
  for (auto& [sql, entry] : s->cache) sqlite3_finalize(entry->stmt);
  s->cache.clear();
  sqlite3_finalize(s->snapshot);
  s->snapshot = nullptr;
  s->last_entry = nullptr;
  int rc = sqlite3_close_v2(s->db);
  {
    std::lock_guard<std::mutex> lock(s->mu);
    // Set while the session still has the hold; its release on return then sees closed and wakes
    // all waiters, who get kErrClosed.
    s->closed = true;
  }
  if (rc != SQLITE_OK) return Fail(Error::WithDetail(SqliteError{rc}, sqlite3_errstr(rc)));
  return Ok();
}

Status Db::CheckpointInBackground(int frames) {
  // Held because Checkpointer::Start reads a setting over the connection and installs its commit
  // hook there.
  ZX_ASSIGN_OR_RETURN(Session session, AcquireHold(state_.get(), nullptr));
  if (state_->checkpointer) return Fail("the log is checkpointed in the background already");
  ZX_ASSIGN_OR_RETURN(state_->checkpointer, Checkpointer::Start(state_->db, frames));
  return Ok();
}

bool Db::closed() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->closed;
}

size_t Db::waiting() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->waiting.size();
}

// On a Db this is a transaction of its own, on a Tx a savepoint inside it. If `fn` fails, its
// error is returned whatever the rollback gives; if it throws, the destructor of `tx` rolls back.
Status Transact(Conn& conn, TxKind kind, const std::function<Status(Conn&)>& fn) {
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<Tx> tx, conn.Begin(kind));
  Status st = fn(*tx);
  if (!st) {
    (void)tx->Rollback();
    return st;
  }
  return tx->Commit();
}

// The number changes when another connection commits to the file, not through writes of this one;
// TotalChanges covers those. Values are comparable only on the same connection.
Result<int64_t> DataVersion(Conn& conn) {
  ZX_ASSIGN_OR_RETURN(auto v, conn.QueryValue("PRAGMA data_version"));
  return v ? v->AsInt() : 0;
}

Result<int64_t> TotalChanges(Conn& conn) {
  ZX_ASSIGN_OR_RETURN(auto v, conn.QueryValue("SELECT total_changes()"));
  return v ? v->AsInt() : 0;
}

}  // namespace zolvex::sqldb
