/*
 * Provides the handle that store functions run on, and the generic record operations they share. A
 * Repository is a small value whose connection pointer decides where statements go: the root
 * database, a transaction or a context-bound connection. Rebinding returns a changed copy. The
 * transaction methods hand such a copy to the callback and commit or roll back on its status, so
 * work that belongs to the transaction must use that copy. The record functions work from a table
 * definition and an untyped record pointer, which must belong together.
 */
#include "store/repository/core/repository.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "store/sqldb/vacuum_into.h"

namespace zolvex::repository {

namespace {

// The handle of an absent repository: nothing can run on it.
class NullConn final : public sqldb::Conn {
 public:
  Result<sqldb::Session> Acquire() override { return Fail(kErrInvalidDB); }
  Result<std::unique_ptr<sqldb::Tx>> Begin(sqldb::TxKind) override { return Fail(kErrInvalidDB); }
};

// Static, so the reference that conn() hands out stays valid after the call; the object keeps no
// state and can be shared.
NullConn& NullHandle() {
  static NullConn conn;
  return conn;
}

// A query over one declared table chosen at run time.
class TableQuery : public sqldb::QueryBase {
 public:
  explicit TableQuery(const sqldb::TableDef& table) : QueryBase(table) {}
  void Where(sqldb::Cond c) { AddWhere(std::move(c)); }
  void Set(std::string column, sqldb::Value v) { AddSet(std::move(column), std::move(v)); }
  Result<int64_t> DeleteRows(sqldb::Conn& conn) const { return RunDelete(conn); }
  Result<int64_t> UpdateRows(sqldb::Conn& conn) const { return RunUpdate(conn); }
  Result<int64_t> CountRows(sqldb::Conn& conn) const { return RunCount(conn); }
};

// Null means there is nothing to stamp: the column is missing, is not a time, or is nullable. The
// cast relies on these checks.
TimePoint* TimeField(const sqldb::TableDef& table, void* rec, std::string_view column) {
  int i = table.Find(column);
  if (i < 0) return nullptr;
  const sqldb::Column& c = table.columns()[i];
  if (c.ops->kind != sqldb::ColumnKind::kTime || c.ops->nullable) return nullptr;
  return static_cast<TimePoint*>(c.Field(rec));
}

// One filled part is enough to make a composite key count as present; a table without key columns
// counts as empty.
bool KeyEmpty(const sqldb::TableDef& table, const void* rec) {
  for (int i : table.key()) {
    const sqldb::Column& c = table.columns()[i];
    if (!c.ops->is_empty(c.Field(rec))) return false;
  }
  return true;
}

}  // namespace

// The database and the clock are held by pointer and must outlive the repository and its copies.
Repository Repository::New(sqldb::Db* db, const Clock& clock) {
  Repository r;
  r.conn_ = db;
  r.root_ = db;
  r.clock_ = &clock;
  return r;
}

sqldb::Conn& Repository::conn() const { return conn_ ? *conn_ : NullHandle(); }

// The copy does not own the connection and must not be used after it ends. Any context connection
// is dropped from the copy, since its pointer no longer leads there.
Repository Repository::WithTx(sqldb::Conn* conn) const {
  Repository r = *this;
  r.owned_.reset();
  r.conn_ = conn;
  r.read_snapshot_ = false;
  return r;
}

Repository Repository::WithReadSnapshot(sqldb::Tx* tx) const {
  Repository r = WithTx(tx);
  // Set after WithTx, which clears the flag.
  r.read_snapshot_ = true;
  return r;
}

// True only for an open plain transaction; an immediate one and a read snapshot both answer false.
bool Repository::HoldsTransaction() const {
  if (!conn_ || read_snapshot_) return false;
  sqldb::Tx* tx = conn_->AsTx();
  return tx && tx->open() && tx->kind() == sqldb::TxKind::kDeferred;
}

// A repository in a transaction keeps its handle, as moving to another connection object would
// take its statements out of that transaction. Building on the root means a second call replaces
// the earlier context and does not stack on it. Shared ownership keeps the connection alive for
// copies.
Repository Repository::WithContext(const Context& ctx) const {
  if (!conn_ || conn_->AsTx() || !root_) return *this;
  Repository r = *this;
  r.owned_ = std::make_shared<sqldb::ContextConn>(*root_, ctx);
  r.conn_ = r.owned_.get();
  return r;
}

namespace {

// Runs fn on a repository bound to tx, then commits; fn's error rolls back
// and is returned unchanged.
Status RunInTx(const Repository& repo, std::unique_ptr<sqldb::Tx> tx,
               const std::function<Status(const Repository&)>& fn) {
  Status st = fn(repo.WithTx(tx.get()));
  if (!st) {
    (void)tx->Rollback();
    return st;
  }
  // A failed commit is the result even though fn succeeded.
  return tx->Commit();
}

}  // namespace

Status Repository::Transaction(const std::function<Status(const Repository&)>& fn) const {
  if (!conn_) return Fail(kErrNotInitialized);
  if (sqldb::Tx* tx = conn_->AsTx(); tx && tx->kind() == sqldb::TxKind::kImmediate) {
    // A plain transaction cannot open inside an immediate one; SQLite says so
    // in its own words.
    auto begun = conn_->Exec("BEGIN");
    if (!begun) return Fail(begun.error());
    return Fail("BEGIN inside an immediate transaction was accepted");
  }
  // On a handle that is already a plain transaction this nests, so an error from fn undoes the
  // inner work and leaves the outer transaction to its own callback.
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Tx> tx, conn_->Begin(sqldb::TxKind::kDeferred));
  return RunInTx(*this, std::move(tx), fn);
}

Status Repository::ImmediateTransaction(const std::function<Status(const Repository&)>& fn) const {
  if (!conn_) return Fail(kErrInvalidDB);
  if (sqldb::Tx* tx = conn_->AsTx()) {
    if (tx->kind() == sqldb::TxKind::kImmediate) return Fail(kErrInvalidDB);
    // Inside a plain transaction the work only nests, as SQLite can take the immediate write lock
    // only when a transaction begins.
    return Transaction(fn);
  }
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Tx> tx, conn_->Begin(sqldb::TxKind::kImmediate));
  return RunInTx(*this, std::move(tx), fn);
}

Status Repository::BackupSQLite(const std::string& target_path) const {
  const std::filesystem::path target(target_path);
  std::filesystem::path parent = target.parent_path();
  // A bare file name has an empty parent and needs no directory.
  if (!parent.empty() && !PathExists(parent)) ZX_RETURN_IF_ERROR(MakePrivateDir(parent));
  // Owner-only from the start, published whole under its name and never
  // over an existing file (a symbolic link there included).
  return sqldb::VacuumInto(conn(), target);
}

Status Repository::Vacuum() const {
  // SQLite refuses this inside a transaction, so a repository bound to one gets the error back.
  auto r = conn().Exec("VACUUM");
  if (!r) return Fail(r.error());
  return Ok();
}

// ---- Generic record operations

bool IsSoftDeleted(const sqldb::TableDef& table) {
  // A table named here needs a deleted_at column, because DeleteRecords filters on it and sets it.
  static constexpr std::string_view kTables[] = {"model_channels", "channel_models",
                                                 "channel_model_variants", "shots"};
  return std::find(std::begin(kTables), std::end(kTables), table.name()) != std::end(kTables);
}

namespace {
// Only unset times are filled, so a time chosen by the caller survives.
void FillCreateTimes(const sqldb::TableDef& table, void* rec, TimePoint now) {
  for (std::string_view column : {"created_at", "updated_at"}) {
    if (TimePoint* t = TimeField(table, rec, column); t && *t == TimePoint{}) *t = now;
  }
}
}  // namespace

// Returns 1 for a written row and 0 when a conflict skipped it. Without a target any uniqueness
// conflict is skipped; with one, a conflict elsewhere is still an error. The record's times are
// filled in either case.
Result<int64_t> InsertRecordOnConflictDoNothing(const Repository& repo,
                                                const sqldb::TableDef& table, void* rec,
                                                std::string_view target) {
  FillCreateTimes(table, rec, repo.Now());
  std::string sql = table.insert_sql() + " ON CONFLICT";
  if (!target.empty()) sql += " (" + std::string(target) + ")";
  sql += " DO NOTHING";
  ZX_ASSIGN_OR_RETURN(sqldb::Session session, repo.conn().Acquire());
  ZX_ASSIGN_OR_RETURN(sqldb::Stmt st, session.Prepare(sql));
  sqldb::BindRecord(st, table, rec);
  ZX_RETURN_IF_ERROR(st.Run());
  // Read on the session that ran the insert, since SQLite keeps this count per connection.
  return session.Changes();
}

Status CreateRecord(const Repository& repo, const sqldb::TableDef& table, void* rec) {
  FillCreateTimes(table, rec, repo.Now());
  auto r = sqldb::InsertRecord(repo.conn(), table, rec);
  if (!r) return Fail(r.error());
  return Ok();
}

// Updates by key and inserts when no row changed or the key is empty. The new updated_at is
// written into the caller's record too; created_at is filled only on the insert path, and only if
// unset.
Status SaveRecord(const Repository& repo, const sqldb::TableDef& table, void* rec) {
  TimePoint now = repo.Now();
  if (TimePoint* t = TimeField(table, rec, "updated_at")) *t = now;
  if (!KeyEmpty(table, rec)) {
    ZX_ASSIGN_OR_RETURN(int64_t changed, sqldb::UpdateRecord(repo.conn(), table, rec));
    if (changed > 0) return Ok();
  }
  return CreateRecord(repo, table, rec);
}

Result<bool> RecordKeyExists(const Repository& repo, const sqldb::TableDef& table,
                             const void* rec) {
  if (KeyEmpty(table, rec)) return false;
  TableQuery q(table);
  for (int i : table.key()) {
    const sqldb::Column& c = table.columns()[i];
    q.Where(sqldb::Eq(c.name, c.ops->to_value(c.Field(rec))));
  }
  ZX_ASSIGN_OR_RETURN(int64_t n, q.CountRows(repo.conn()));
  return n > 0;
}

Status SaveOwnedRecord(const Repository& repo, const sqldb::TableDef& table, void* rec,
                       std::string_view owner_column, const Error& refusal) {
  TimePoint now = repo.Now();
  if (TimePoint* t = TimeField(table, rec, "updated_at")) *t = now;
  if (!KeyEmpty(table, rec)) {
    ZX_ASSIGN_OR_RETURN(int64_t changed,
                        sqldb::UpdateRecord(repo.conn(), table, rec, {}, owner_column));
    if (changed > 0) return Ok();
    // No changed row means either that the key is free or that another owner holds it. This check
    // separates the two; without it the insert would report a key conflict in place of the
    // refusal.
    ZX_ASSIGN_OR_RETURN(bool held, RecordKeyExists(repo, table, rec));
    if (held) return Fail(refusal);
  }
  return CreateRecord(repo, table, rec);
}

// The record's key narrows the given conditions further; a null or keyless record adds nothing.
// Matching no row is still success.
Status DeleteRecords(const Repository& repo, const sqldb::TableDef& table, const void* rec,
                     const std::vector<sqldb::Cond>& conds) {
  TableQuery q(table);
  for (const sqldb::Cond& c : conds) q.Where(c);
  if (rec && !KeyEmpty(table, rec)) {
    for (int i : table.key()) {
      const sqldb::Column& c = table.columns()[i];
      q.Where(sqldb::Eq(c.name, c.ops->to_value(c.Field(rec))));
    }
  }
  if (IsSoftDeleted(table)) {
    // Skips rows already marked, so they keep their first deletion time.
    q.Where(sqldb::IsNull("deleted_at"));
    q.Set("deleted_at", repo.Now());
    auto r = q.UpdateRows(repo.conn());
    if (!r) return Fail(r.error());
    return Ok();
  }
  auto r = q.DeleteRows(repo.conn());
  if (!r) return Fail(r.error());
  return Ok();
}

// ---- Helpers

bool IsUniqueConstraint(const Error* err) {
  if (!err) return false;
  if (sqldb::IsUniqueViolation(*err)) return true;
  // Catches errors that carry the violation only in their text, whatever its letter case.
  return ToUpperAscii(err->Text()).find("UNIQUE CONSTRAINT FAILED") != std::string::npos;
}

Result<std::string> NewRepositoryID() { return RandomHex(16); }

Result<bool> HasTable(const Repository& repo, std::string_view table) {
  ZX_ASSIGN_OR_RETURN(
      auto v, repo.conn().QueryValue(
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table}));
  // Views do not count, as the query asks for tables only.
  return v && v->AsInt() > 0;
}

// For each row, next supplies the record to fill. Only the named columns are written, and the rest
// keep what next put there. At least one column must be named.
Status QueryColumnsInto(const Repository& repo, const sqldb::TableDef& table,
                        std::span<const std::string_view> columns, std::string_view tail,
                        std::span<const sqldb::Value> args, const std::function<void*()>& next) {
  std::vector<const sqldb::Column*> cols;
  std::string sql = "SELECT ";
  for (std::string_view name : columns) {
    int i = table.Find(name);
    if (i < 0) return Fail("no column " + std::string(name) + " in " + table.name());
    // Kept in select order, so the index here is also the result column read below.
    cols.push_back(&table.columns()[i]);
    sql += (cols.size() > 1 ? ", " : "") + sqldb::QuoteIdent(name);
  }
  sql += " FROM " + sqldb::QuoteIdent(table.name()) + " " + std::string(tail);
  return repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
    void* rec = next();
    for (size_t i = 0; i < cols.size(); ++i) {
      ZX_RETURN_IF_ERROR(cols[i]->ops->read(st, static_cast<int>(i), cols[i]->Field(rec)));
    }
    return Ok();
  });
}

// 3 gives "?, ?, ?" and 0 gives an empty string.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// "50%" becomes "%50\%%", matching a literal percent sign. SQLite has no default escape character,
// so the query must declare the backslash with ESCAPE. Empty text gives "%%", which matches any
// text.
std::string ContainsLikePattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Keeps the list's order, one value for each placeholder.
std::vector<sqldb::Value> TextValues(const std::vector<std::string>& values) {
  std::vector<sqldb::Value> out;
  out.reserve(values.size());
  for (const std::string& v : values) out.emplace_back(v);
  return out;
}

// The whole list becomes one text value, so any length needs a single placeholder; an empty list
// gives "[]".
sqldb::Value JsonTextArray(std::span<const std::string> values) {
  // Lists hand a page of ids through here for each of their reads, so the
  // text is written as it goes rather than through an array value.
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    AppendJsonString(out, values[i]);
  }
  out += ']';
  return out;
}

}  // namespace zolvex::repository
