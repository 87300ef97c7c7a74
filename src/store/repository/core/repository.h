// Repository is the one persistence facade of the workspace backend: a
// small value over the database handle (the root `sqldb::Db`, a view of it
// bound to a Context, or a `sqldb::Tx`), the injected Clock that gives every
// "current time" a store call writes or compares, and the single-process
// flag. Store operations are free functions taking a `const Repository&`,
// one header and source per store (id_sequence.h, settings_store.h, ...), so
// stores are added without touching this header.
//
// A repository bound to a transaction runs every statement inside it. Inside
// a transaction callback use only the repository given to the callback: the
// root handle refuses a thread that already holds the connection
// (sqldb::kErrConnectionHeld) rather than waiting for itself.
//
// Threading contract. A Repository is a cheap value; copies share the
// handle. One over the root handle may be used from any thread (the handle
// serialises statements). One bound to a transaction belongs to the thread
// running that transaction and must not outlive its callback.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "store/sqldb/db.h"
#include "store/sqldb/errors.h"
#include "store/sqldb/query.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {

// The error of a single-row load that matched no row; test with Is().
inline const Error& kErrNotFound = sqldb::kErrNoRows;
// Transaction on a repository without a handle.
inline const Error kErrNotInitialized = Error::New("repository is not initialized");
// No handle, or an immediate transaction opened inside another.
inline const Error kErrInvalidDB = Error::New("invalid db");

class Repository {
 public:
  // An absent repository: every operation fails or answers its default.
  Repository() = default;

  // A repository over the root handle. The clock must outlive it.
  static Repository New(sqldb::Db* db, const Clock& clock = RealClock());

  void SetSingleProcess(bool on) { single_process_ = on; }
  bool SingleProcess() const { return single_process_; }

  // The handle statements run on: an absent repository gives a handle
  // whose every statement fails with kErrInvalidDB.
  sqldb::Conn& conn() const;
  bool valid() const { return conn_ != nullptr; }
  // A repository over another handle (a transaction, usually) with the same
  // flag and clock.
  Repository WithTx(sqldb::Conn* conn) const;
  // A repository over a read transaction of a read-only connection, so that
  // a sequence of reads sees one commit and takes the file's read lock once.
  // Such a transaction holds no write of its own, so for the caches and the
  // write blocks it counts as no transaction (HoldsTransaction is false).
  Repository WithReadSnapshot(sqldb::Tx* tx) const;
  // True only when bound to a plain transaction (or a savepoint in one).
  bool HoldsTransaction() const;
  // Statements and waits on the root handle carry ctx. A repository already
  // bound to a transaction is returned as it is: its statements run under
  // whatever context the transaction began with.
  Repository WithContext(const Context& ctx) const;

  // Runs fn in a plain transaction (a savepoint when already in one). An
  // error from fn rolls back and is returned unchanged.
  Status Transaction(const std::function<Status(const Repository&)>& fn) const;
  // Runs fn in BEGIN IMMEDIATE, or in a savepoint of the plain transaction
  // the repository holds. Inside an immediate transaction it is kErrInvalidDB.
  Status ImmediateTransaction(const std::function<Status(const Repository&)>& fn) const;

  // The current time of a store call: read once, used for everything the
  // call writes and compares.
  TimePoint Now() const { return clock_->Now(); }
  const Clock& clock() const { return *clock_; }

  // A consistent copy of the database written to target (created 0600; a
  // missing parent folder is created 0700).
  Status BackupSQLite(const std::string& target) const;
  Status Vacuum() const;

 private:
  std::shared_ptr<sqldb::Conn> owned_;  // a context view, when this repository made one
  sqldb::Conn* conn_ = nullptr;
  sqldb::Db* root_ = nullptr;
  const Clock* clock_ = &RealClock();
  bool single_process_ = false;
  bool read_snapshot_ = false;
};

// ---- Generic record operations

// Fills a zero created_at and updated_at with now, then inserts.
Status CreateRecord(const Repository& repo, const sqldb::TableDef& table, void* rec);
// Sets updated_at to now and writes every column of the row with the key;
// inserts when there is no such row or the key is empty.
Status SaveRecord(const Repository& repo, const sqldb::TableDef& table, void* rec);
// SaveRecord that never moves a row to another owner: the update matches
// only while the stored `owner_column` equals the record's, and a key held
// under another owner is refused with `refusal`, the row left as it was.
Status SaveOwnedRecord(const Repository& repo, const sqldb::TableDef& table, void* rec,
                       std::string_view owner_column, const Error& refusal);
// Whether a row with rec's key exists (false for an empty key).
Result<bool> RecordKeyExists(const Repository& repo, const sqldb::TableDef& table, const void* rec);
// Deletes the rows matching conds and, when rec carries a key, that key.
// Soft-deleted tables get deleted_at = now instead.
Status DeleteRecords(const Repository& repo, const sqldb::TableDef& table, const void* rec,
                     const std::vector<sqldb::Cond>& conds = {});

template <sqldb::Record T>
Status Create(const Repository& repo, T& rec) {
  return CreateRecord(repo, T::Table(), &rec);
}
template <sqldb::Record T>
Status Save(const Repository& repo, T& rec) {
  return SaveRecord(repo, T::Table(), &rec);
}
template <sqldb::Record T>
Status SaveOwned(const Repository& repo, T& rec, std::string_view owner_column,
                 const Error& refusal = kErrNotFound) {
  return SaveOwnedRecord(repo, T::Table(), &rec, owner_column, refusal);
}
template <sqldb::Record T>
Status Delete(const Repository& repo, const T& rec, const std::vector<sqldb::Cond>& conds = {}) {
  return DeleteRecords(repo, T::Table(), &rec, conds);
}

// INSERT ... ON CONFLICT [(target)] DO NOTHING of the whole record, with a
// zero created_at and updated_at filled with now; the number of rows
// inserted (0 when a unique key already held the row). `target` is a
// constant column list such as "resource_id, project_name", or empty for
// any unique conflict.
Result<int64_t> InsertRecordOnConflictDoNothing(const Repository& repo,
                                                const sqldb::TableDef& table, void* rec,
                                                std::string_view target = {});
template <sqldb::Record T>
Result<bool> InsertOnConflictDoNothing(const Repository& repo, T& rec,
                                       std::string_view target = {}) {
  ZX_ASSIGN_OR_RETURN(int64_t n, InsertRecordOnConflictDoNothing(repo, T::Table(), &rec, target));
  return n > 0;
}

// Tables whose rows are marked deleted_at rather than removed, and whose
// loads skip marked rows.
bool IsSoftDeleted(const sqldb::TableDef& table);

// ---- Helpers shared by the stores

// A broken unique constraint, by the database's code or by its text.
bool IsUniqueConstraint(const Error* err);
// 32 lower-case hexadecimal characters from the random source; a failing
// source is an error.
Result<std::string> NewRepositoryID();
// Whether a table exists in the file (older files may lack some).
Result<bool> HasTable(const Repository& repo, std::string_view table);
// "?, ?, ?" for n values, as in the values of an INSERT row. A list of ids
// is bound as one JsonTextArray instead, so that the text stays constant.
std::string Placeholders(size_t n);
// "%<text>%" with \, % and _ escaped, for LIKE ? ESCAPE '\': a search for
// the user's text as it is, where % and _ would otherwise be wildcards.
std::string ContainsLikePattern(std::string_view text);
// Turns a list of texts into bound values.
std::vector<sqldb::Value> TextValues(const std::vector<std::string>& values);
// A bound JSON array of texts, for "IN (SELECT value FROM json_each(?))":
// one constant statement whatever the number of values.
sqldb::Value JsonTextArray(std::span<const std::string> values);
// Reads every row of a query into records of T through the declared columns
// (the SELECT must list T's columns in declaration order).
template <sqldb::Record T>
Result<std::vector<T>> QueryRecords(const Repository& repo, std::string_view sql,
                                    std::span<const sqldb::Value> args) {
  std::vector<T> out;
  ZX_RETURN_IF_ERROR(repo.conn().Query(sql, args, [&](const sqldb::Stmt& st) -> Status {
    out.emplace_back();
    return sqldb::Read(st, out.back());
  }));
  return out;
}

// The first row of "SELECT <every column of T> FROM <T's table> <tail>";
// nullopt when none matches. `tail` is constant SQL with the values bound.
template <sqldb::Record T>
Result<std::optional<T>> FirstRecord(const Repository& repo, std::string_view tail,
                                     std::span<const sqldb::Value> args) {
  static const std::string head =
      "SELECT " + T::Table().select_list() + " FROM " + sqldb::QuoteIdent(T::Table().name()) + " ";
  std::optional<T> out;
  ZX_RETURN_IF_ERROR(
      repo.conn().Query(head + std::string(tail), args, [&](const sqldb::Stmt& st) -> Status {
        if (out) return Ok();
        out.emplace();
        return sqldb::Read(st, *out);
      }));
  return out;
}

// SELECT of some declared columns: "SELECT <columns> FROM <table> <tail>",
// each row read into a fresh record (other fields keep their defaults).
// `tail` is constant SQL (WHERE, ORDER BY ...) with the values bound.
Status QueryColumnsInto(const Repository& repo, const sqldb::TableDef& table,
                        std::span<const std::string_view> columns, std::string_view tail,
                        std::span<const sqldb::Value> args, const std::function<void*()>& next);
template <sqldb::Record T>
Result<std::vector<T>> QueryColumns(const Repository& repo,
                                    std::initializer_list<std::string_view> columns,
                                    std::string_view tail, std::span<const sqldb::Value> args) {
  std::vector<T> out;
  ZX_RETURN_IF_ERROR(QueryColumnsInto(
      repo, T::Table(), std::span<const std::string_view>(columns.begin(), columns.size()), tail,
      args, [&]() -> void* { return &out.emplace_back(); }));
  return out;
}

}  // namespace zolvex::repository
